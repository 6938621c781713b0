// Parameters of "deploy" requests for tests: a small valid request made with the test
// certificates, and path-based changes to it ("sites/0/gateways/0/protocol").
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "certs.h"
#include "control_client.h"

namespace test {

// One site with one gateway and one route: the smallest request that builds.
inline json_ptr base_deploy_params() {
    const cert_fixtures& c = certs();
    std::string text = R"({"id": "dep1", "cacert": ")" + c.ca_b64 + R"(", "clientp12": ")" +
                       c.client_p12_b64 + R"(", "sites": [{"id": "s1", "ip4": "10.9.0.2",
        "gateways": [{"id": "g1", "address": "127.0.0.1:1", "protocol": "tls", "weight": 1}],
        "routes": ["10.1.0.0/16"]}]})";
    return parse_json(text);
}

// Sets the member or element at path to the JSON value (null: removes it). Path segments are
// member names or array indexes; an index one past the end appends.
inline void json_patch(cJSON* root, const std::string& path, const char* value_json) {
    std::vector<std::string> segs;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        segs.push_back(path.substr(start, slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    auto is_index = [](const std::string& s) {
        return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
    };
    cJSON* node = root;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
        node = is_index(segs[i]) ? cJSON_GetArrayItem(node, std::atoi(segs[i].c_str()))
                                 : cJSON_GetObjectItemCaseSensitive(node, segs[i].c_str());
        ASSERT_NE(node, nullptr) << "no " << segs[i] << " in " << path;
    }
    const std::string& last = segs.back();
    if (value_json == nullptr) {
        if (is_index(last))
            cJSON_DeleteItemFromArray(node, std::atoi(last.c_str()));
        else
            cJSON_DeleteItemFromObjectCaseSensitive(node, last.c_str());
        return;
    }
    cJSON* value = cJSON_Parse(value_json);
    ASSERT_NE(value, nullptr) << "bad JSON " << value_json;
    if (is_index(last)) {
        int index = std::atoi(last.c_str());
        if (index >= cJSON_GetArraySize(node))
            cJSON_AddItemToArray(node, value);
        else
            cJSON_ReplaceItemInArray(node, index, value);
    } else if (cJSON_GetObjectItemCaseSensitive(node, last.c_str()) != nullptr) {
        cJSON_ReplaceItemInObjectCaseSensitive(node, last.c_str(), value);
    } else {
        cJSON_AddItemToObject(node, last.c_str(), value);
    }
}

// A JSON string literal of a text (quotes and escapes added).
inline std::string json_string(const std::string& text) {
    cJSON* s = cJSON_CreateString(text.c_str());
    char* printed = cJSON_PrintUnformatted(s);
    std::string out = printed;
    cJSON_free(printed);
    cJSON_Delete(s);
    return out;
}

inline std::string print_json(const cJSON* value) {
    char* printed = cJSON_PrintUnformatted(value);
    std::string out = printed != nullptr ? printed : "";
    cJSON_free(printed);
    return out;
}

} // namespace test
