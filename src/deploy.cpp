// What the whole deploy family shares: the owners of records under construction, and the refusal
// that each step of a request gives.
#include "deploy.h"

#include <cstdarg>
#include <string>

#include "json-stream.h"
#include "site.h"
#include "util.h"

void deployment_deleter::operator()(deployment* dep) const noexcept {
    deployment_free(dep);
}
void site_deleter::operator()(site* s) const noexcept {
    site_free(s);
}
void gateway_deleter::operator()(gateway* gw) const noexcept {
    gateway_free(gw);
}

deploy_refusal deployment_refusal(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = util_vformat(format, args);
    va_end(args);
    return deploy_refusal{code, json_utf8_clip(text, 255)};
}
