// The URL spaces the media module serves, registered into the server's
// route table when the server is assembled.
#pragma once

#include "http/route_table.h"

namespace media {

// Sets the handlers of "/MediaItems/", "/AlbumArt/", "/Thumbnails/",
// "/Resized/", "/Captions/" and "/icons/" (GET, which takes HEAD too).
void RegisterMediaRoutes(http::RouteTable& routes);

}  // namespace media
