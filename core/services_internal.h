// Access to the registered protocol services, for the core's own files.
#pragma once

#include "core/services.h"

namespace core {

ConnectionHandler* RegisteredConnectionHandler() noexcept;
DiscoveryService* RegisteredDiscoveryService() noexcept;
NotificationService* RegisteredNotificationService() noexcept;
LibraryService* RegisteredLibraryService() noexcept;

}  // namespace core
