#include "base/uuid.h"

#include <uuid/uuid.h>

namespace lyrafold {

std::string new_uuid() {
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

bool is_uuid(std::string_view text) {
    // libuuid reads a C string; an embedded NUL or a different length must not slip through.
    if (text.size() != 36) return false;
    char buf[37];
    for (std::size_t i = 0; i < 36; ++i) {
        if (text[i] == '\0') return false;
        buf[i] = text[i];
    }
    buf[36] = '\0';
    uuid_t u;
    return uuid_parse(buf, u) == 0;
}

}  // namespace lyrafold
