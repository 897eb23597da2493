// Fuzz target: the arguments of Browse and Search, run as the actions run
// them against a small library scanned from the metadata fixtures, for a
// few client profiles. Whatever the arguments, the answer is a known fault
// or a result whose counts agree with the objects it lists.
//
// Input: one byte choosing the action, one choosing the client, then the
// argument values separated by line feeds, in the order of kBrowseNames or
// kSearchNames.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "library/object_tree.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/sql_check.h"
#include "upnp/browse.h"
#include "upnp/search.h"
#include "upnp/soap.h"

namespace {

constexpr std::string_view kBrowseNames[] = {"ObjectID",      "BrowseFlag",     "Filter",
                                             "StartingIndex", "RequestedCount", "SortCriteria"};
constexpr std::string_view kSearchNames[] = {"ContainerID",   "SearchCriteria", "Filter",
                                             "StartingIndex", "RequestedCount", "SortCriteria"};
// Client profile rows with different quirks: none, short IDs, sort faults,
// namespace and protocolInfo details.
constexpr int kClients[] = {0, 1, 2, 5, 19, 23};

// The library of the fuzz process: a few tagged files of every type.
bool CdsLibraryReady() {
  static const bool ready = [] {
    if (!fuzz::FuzzLibraryReady()) return false;
    namespace fs = std::filesystem;
    const fs::path music = fuzz::ScratchFolder() / "Music";
    std::error_code ec;
    fs::create_directories(music, ec);
    if (library::LibraryAddFolder(music.string(), "Music", "64", "", 0) != 0) return false;
    if (library::LibraryAddFolder(music.string(), "Music", "1$14", "", 0) != 0) return false;
    std::int64_t index = 0;
    for (const char* name : {"flac_tagged.flac", "cbr_128_tagged.mp3", "alac_tagged.m4a", "asf_wmafull.wma",
                             "dsd64.dsf", "ape_24_96.ape", "flac_two_pictures.flac"}) {
      const fs::path copy = music / name;
      fs::copy_file(fs::path(ZMS_FIXTURES) / name, copy, fs::copy_options::overwrite_existing, ec);
      if (ec) return false;
      if (library::LibraryAddTrack(copy.string(), "$0", name, index++, 0) != 0) return false;
    }
    return true;
  }();
  return ready;
}

int NumberIn(const std::string& text, std::string_view element) {
  const std::string open = "<" + std::string(element) + ">";
  const std::size_t at = text.find(open);
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + open.size());
}

int Occurrences(const std::string& text, std::string_view part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!CdsLibraryReady()) std::abort();
  if (size < 2) return 0;
  const bool browse = (data[0] & 1) == 0;
  const int client = kClients[data[1] % std::size(kClients)];
  std::string_view values = fuzz::AsText(data + 2, size - 2);

  const std::string action = browse ? "Browse" : "Search";
  std::string body =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:" + action +
      " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
  for (std::string_view name : browse ? kBrowseNames : kSearchNames) {
    const std::size_t cut = values.find('\n');
    const std::string_view value = values.substr(0, cut);
    values = cut == std::string_view::npos ? std::string_view() : values.substr(cut + 1);
    body.append("<").append(name).append(">").append(value).append("</").append(name).append(">");
  }
  body += "</u:" + action + "></s:Body></s:Envelope>";

  upnp::ActionRequest request;
  request.actionName = action;
  request.body = body;
  request.clientRow = client;
  request.interfaceAddress = "10.77.0.1";
  request.port = 5500;
  const upnp::ActionReply reply = browse ? upnp::Browse(request) : upnp::Search(request);
  switch (reply.fault) {
    case upnp::SoapFault::None: break;
    case upnp::SoapFault::InvalidArgs:
    case upnp::SoapFault::NoSuchObject:
    case upnp::SoapFault::InvalidSearchCriteria:
    case upnp::SoapFault::InvalidSortCriteria:
    case upnp::SoapFault::NoSuchContainer: return 0;
    default: std::fprintf(stderr, "unexpected fault %d\n", static_cast<int>(reply.fault)); std::abort();
  }
  const int returned = NumberIn(reply.text, "NumberReturned");
  const int total = NumberIn(reply.text, "TotalMatches");
  const int listed = Occurrences(reply.text, "&lt;/item&gt;") + Occurrences(reply.text, "&lt;/container&gt;");
  if (returned < 0 || total < returned || listed != returned) {
    std::fprintf(stderr, "returned %d, total %d, listed %d\n%s\n", returned, total, listed, reply.text.c_str());
    std::abort();
  }
  return 0;
}
