// Fuzz target: a chunked request body decoded as it arrives in pieces, which
// must give exactly what decoding the whole body at once gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/request_parser.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of the pieces and the decoded-size limit.
  const std::size_t step = 1 + (data[0] & 0x0f);
  const std::size_t limit = (data[0] & 0x10) ? 64 : 4 * 1024 * 1024;
  const std::string_view body = fuzz::AsText(data + 1, size - 1);

  using Status = http::ChunkedDecoder::Status;
  http::ChunkedDecoder whole(limit);
  const Status wholeStatus = whole.Feed(body);
  if (whole.decoded().size() > limit) std::abort();

  http::ChunkedDecoder pieces(limit);
  Status pieceStatus = Status::Partial;
  for (std::size_t end = std::min(step, body.size());; end = std::min(end + step, body.size())) {
    pieceStatus = pieces.Feed(body.substr(0, end));
    if (pieceStatus != Status::Partial || end == body.size()) break;
  }
  if (pieceStatus != wholeStatus) std::abort();
  if (wholeStatus == Status::Complete &&
      (pieces.decoded() != whole.decoded() || pieces.consumed() != whole.consumed() || whole.consumed() > body.size()))
    std::abort();
  return 0;
}
