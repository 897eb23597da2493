// Fuzz target: an HTTP request head as a client sends it, split into the
// request line and header lines, and the header values matched against the
// client profile table the way the request cycle does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "clients/client_profile.h"
#include "http/request_parser.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view buffer = fuzz::AsText(data, size);
  http::RequestHead head;
  const http::ParseResult result = http::ParseRequestHead(buffer, head);
  if (result != http::ParseResult::Complete) return 0;
  if (head.method.empty() || head.length == 0 || head.length > buffer.size()) std::abort();
  // The head alone, without what followed it, parses to the same head.
  http::RequestHead again;
  if (http::ParseRequestHead(buffer.substr(0, head.length), again) != http::ParseResult::Complete ||
      again.length != head.length || again.method != head.method || again.path != head.path)
    std::abort();
  if (head.method.size() > http::kMaxMethodLength || head.path.size() > http::kMaxPathLength ||
      head.version.size() > http::kMaxVersionLength)
    std::abort();

  std::string_view rest = head.headers;
  http::HeaderLine line;
  std::size_t lines = 0;
  while (http::NextHeaderLine(rest, line)) {
    if (++lines > size) std::abort();  // each call must consume input
    for (auto kind : {clients::ClientMatch::UserAgent, clients::ClientMatch::AvClientInfo,
                      clients::ClientMatch::FriendlyNameHeader}) {
      const int row = clients::MatchClient(kind, line.value);
      if (row < 0 || row >= clients::kClientProfileCount) std::abort();
    }
  }
  return 0;
}
