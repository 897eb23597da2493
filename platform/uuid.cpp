/*
 * Wraps libuuid's random generator and adds the braces.
 */
#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace platform {

std::string NewUuidText() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the null.
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string("{") + text + "}";
}

}  // namespace platform
