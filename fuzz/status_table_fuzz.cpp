// The table that "corvaledriver --status" prints from a status file's text, for files of any
// content (damaged, or not the service's at all). Checks, besides memory safety: the table holds
// no control character but its newlines, whatever the file's texts held, so it cannot drive the
// operator's terminal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service-status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    char* printed = nullptr;
    size_t length = 0;
    std::FILE* out = open_memstream(&printed, &length);
    FUZZ_CHECK(out != nullptr);
    service_status_table(text, out);
    FUZZ_CHECK(std::fclose(out) == 0);
    std::string table(printed, length);
    std::free(printed);
    for (char c : table)
        FUZZ_CHECK(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f));
    return 0;
}
