// Random UUIDs, printed in the braced upper-case form
// "{01234567-89AB-CDEF-0123-456789ABCDEF}".
#pragma once

#include <string>

namespace platform {

std::string NewUuidText();

}  // namespace platform
