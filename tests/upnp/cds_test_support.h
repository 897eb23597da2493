// Shared set-up for the content-directory tests: a fresh library in a
// temporary folder with a small music collection stored as the scan stores
// it, SOAP bodies, and readers of the answers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/library_fixture.h"
#include "upnp/soap.h"

namespace cds_test {

// Client profile rows used by the tests.
inline constexpr int kUnknownClient = 0;
inline constexpr int kXbox360 = 1;           // flags 0x84
inline constexpr int kPlayStation3 = 2;      // flags 0x3
inline constexpr int kSamsungSeriesC = 5;    // flags 0x141
inline constexpr int kRokuSoundBridge = 19;  // flags 0xc90
inline constexpr int kGenericDlna = 23;      // flags 0x5

using testing_support::Track;

// A fresh, marked library per test; the collection is stored through the
// library's insert path (AddTracks).
class LibraryFixture : public testing_support::LibraryFixture {
 protected:
  void SetUp() override {
    testing_support::LibraryFixture::SetUp();
    FreshLibrary();
  }
};

// A SOAP request body for `action` with the arguments in order.
inline std::string SoapBody(const std::string& action,
                            const std::vector<std::pair<std::string, std::string>>& arguments) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<s:Envelope "
      "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
      action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">";
  for (const auto& [name, value] : arguments) body += "<" + name + ">" + value + "</" + name + ">";
  body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
  return body;
}

// Runs the action named `action` as the client of `clientRow` would.
inline upnp::ActionReply Call(const std::string& action, const std::string& body, int clientRow = kUnknownClient) {
  upnp::ActionRequest request;
  request.body = body;
  request.clientRow = clientRow;
  request.interfaceAddress = "10.77.0.1";
  request.port = 5500;
  return upnp::RunSoapAction("urn:schemas-upnp-org:service:ContentDirectory:1#" + action, request);
}

// The parts of a Browse or Search answer.
struct DidlAnswer {
  std::string result;                // the escaped DIDL-Lite document
  std::vector<std::string> ids;      // object IDs in document order
  std::vector<std::string> parents;  // their parent IDs
  int returned = -1;
  int total = -1;
  int updateId = -1;
};

inline int NumberIn(const std::string& text, const std::string& element) {
  std::size_t at = text.find("<" + element + ">");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + element.size() + 2);
}

inline DidlAnswer Parse(const std::string& text) {
  DidlAnswer answer;
  std::size_t start = text.find("<Result>");
  std::size_t end = text.find("</Result>");
  if (start == std::string::npos || end == std::string::npos) return answer;
  answer.result = text.substr(start + 8, end - start - 8);
  static const std::regex object("&lt;(?:item|container) id=\"([^\"]*)\" parentID=\"([^\"]*)\"");
  for (std::sregex_iterator it(answer.result.begin(), answer.result.end(), object), last; it != last; ++it) {
    answer.ids.push_back((*it)[1]);
    answer.parents.push_back((*it)[2]);
  }
  answer.returned = NumberIn(text, "NumberReturned");
  answer.total = NumberIn(text, "TotalMatches");
  answer.updateId = NumberIn(text, "UpdateID");
  return answer;
}

// The Browse arguments with defaults for what a test leaves out.
inline std::string BrowseBody(const std::string& objectId, const std::string& flag = "BrowseDirectChildren",
                              const std::string& filter = "*", const std::string& start = "0",
                              const std::string& count = "0", const std::string& sort = "") {
  return SoapBody("Browse", {{"ObjectID", objectId},
                             {"BrowseFlag", flag},
                             {"Filter", filter},
                             {"StartingIndex", start},
                             {"RequestedCount", count},
                             {"SortCriteria", sort}});
}

}  // namespace cds_test
