/*
 * Reads members of parsed cJSON values, treating JSON null or a value of the wrong type as absent,
 * and releases or prints values so that their texts are wiped first. The reading helpers build on
 * one another: json_text checks the type, and the others add absence and emptiness rules.
 */
#include "json-value.h"

#include <climits>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

const cJSON* json_member(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    // An explicit JSON null comes back as nullptr, the same as an absent member.
    return cJSON_IsNull(item) ? nullptr : item;
}

const char* json_text(const cJSON* item) {
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

const char* json_text_or_empty(const cJSON* item) {
    const char* text = json_text(item);
    return text != nullptr ? text : "";
}

const char* json_string_member(const cJSON* obj, const char* name) {
    return json_text(cJSON_GetObjectItemCaseSensitive(obj, name));
}

const char* json_nonempty_member(const cJSON* obj, const char* name) {
    const char* text = json_string_member(obj, name);
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

void json_wipe_delete(cJSON* value) {
    // A stack of sibling chains in place of recursion: each pop walks one chain by next and pushes
    // each child's chain.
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
    // The tree is deleted only after the walk has zeroed its texts.
    cJSON_Delete(value);
}

wiped_string json_print_wiped(const cJSON* value) {
    wiped_string text;
    // A buffer too small is told by a failed print; the next try has twice the room, and the
    // one outgrown is wiped by the buffer's allocator as it goes.
    for (size_t room = 256; room <= INT_MAX; room *= 2) {
        // Rooms run 256, 512, 1024 and so on, and each try starts from a zero-filled buffer.
        text.assign(room, '\0');
        if (cJSON_PrintPreallocated(const_cast<cJSON*>(value), text.data(), static_cast<int>(room),
                                    false)) {
            text.resize(std::strlen(text.data()));
            return text;
        }
    }
    text.assign("null");
    return text;
}
