#include "json-value.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>

const cJSON* json_member(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNull(item) ? nullptr : item;
}

const char* json_text(const cJSON* item) {
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

const char* json_string_member(const cJSON* obj, const char* name) {
    return json_text(cJSON_GetObjectItemCaseSensitive(obj, name));
}

const char* json_nonempty_member(const cJSON* obj, const char* name) {
    const char* text = json_string_member(obj, name);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

void json_wipe_delete(cJSON* value) {
    std::vector<cJSON*> todo = {value};
    while (!todo.empty()) {
        cJSON* v = todo.back();
        todo.pop_back();
        for (; v != nullptr; v = v->next) {
            if (v->valuestring != nullptr)
                OPENSSL_cleanse(v->valuestring, std::strlen(v->valuestring));
            if (v->string != nullptr)
                OPENSSL_cleanse(v->string, std::strlen(v->string));
            if (v->child != nullptr)
                todo.push_back(v->child);
        }
    }
    cJSON_Delete(value);
}
