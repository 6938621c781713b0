// Reading the members of parsed requests the one way the service reads them, and releasing
// parsed requests without leaving their texts in freed memory.
#pragma once

#include <cjson/cJSON.h>

#include "util.h"

// The member of an object, or null when it is absent or JSON null: clients send null for a
// member they leave out.
[[nodiscard]] const cJSON* json_member(const cJSON* obj, const char* name);

// The text of a string member; null when the member is absent or holds another JSON type (such
// a member counts as missing).
[[nodiscard]] const char* json_string_member(const cJSON* obj, const char* name);

// As json_string_member, and null for an empty text as well.
[[nodiscard]] const char* json_nonempty_member(const cJSON* obj, const char* name);

// The text of a string value, or null for any other value.
[[nodiscard]] const char* json_text(const cJSON* item);
// As json_text, and an empty text for any other value (an element named in a refusal).
[[nodiscard]] const char* json_text_or_empty(const cJSON* item);

// Releases a parsed value after wiping every text in it: requests carry bundles, keys and
// tokens.
void json_wipe_delete(cJSON* value);

// The compact text of a value, printed straight into a buffer that is wiped when it goes. The
// library's own printer grows its buffer by reallocation, and each block it outgrows (a part
// of the text, a client's token among it) would stay behind in freed memory.
[[nodiscard]] wiped_string json_print_wiped(const cJSON* value);
