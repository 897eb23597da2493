// The media handlers by URL prefix.
#include "media/media_routes.h"

#include "media/pictures.h"
#include "media/streaming.h"

namespace media {

// Ties six URL prefixes to their picture, caption and media handlers. Matching is by prefix, so
// whatever follows, such as "12.jpg", is left for the handler to parse; the function only fills
// the table it is given.
void RegisterMediaRoutes(http::RouteTable& routes) {
  using http::PathMatch;
  using http::RouteMethod;
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/MediaItems/", ServeMediaItem);
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/Thumbnails/", ServeThumbnail);
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/Resized/", ServeResized);
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/AlbumArt/", ServeAlbumArt);
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/icons/", ServeIcon);
  routes.Add(RouteMethod::Get, PathMatch::Prefix, "/Captions/", ServeCaption);
}

}  // namespace media
