// The device description ("/rootDesc.xml") and the three service
// descriptions. The service documents are written afresh for every
// request; the device document is written again only when the identity
// has changed since the thread last served that variant.
//
// Nothing is kept on disk: the device document comes from a 61-entry tree
// table filled from the DeviceIdentity, the service documents from the
// action and state-variable tables of service_tables.h. Each document is a
// single line with no white space between elements, which is what the
// strictest players accept.
//
// The writers only read shared data, so several workers may run them at
// once. Per-client variants (the Xbox name and model number, the Samsung
// product-capability elements) are made on the request's own copy; the
// shared identity never changes for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/server.h"
#include "upnp/service_tables.h"

namespace http {
class RouteTable;
}

namespace upnp {

// One entry of a description tree. A leaf's element begins with "/" and is
// followed by the element text to write; its content is `text`. A branch's
// element is the element text (name and attributes); its children are the
// `childCount` consecutive entries starting at `firstChild`. Entry 0 is the
// document element.
struct DescriptionNode {
  const char* element;
  std::string_view text;
  std::uint16_t firstChild = 0;
  std::uint16_t childCount = 0;

  bool IsLeaf() const noexcept { return element != nullptr && element[0] == '/'; }
};

inline constexpr std::size_t kDeviceTableSize = 61;
using DeviceTable = std::array<DescriptionNode, kDeviceTableSize>;

// The device tree with the identity's texts. The table points into
// `identity`, which must outlive it.
DeviceTable MakeDeviceTable(const core::DeviceIdentity& identity);

// The text the product-capability leaves carry.
inline constexpr std::string_view kProductCapabilities = "smi,DCM10,getMediaInfo.sec,getCaptionInfo.sec";

// Replaces the manufacturerURL leaf by "sec:ProductCap" and the modelURL
// leaf by "sec:X_ProductCap", both with kProductCapabilities.
void ApplyProductCapability(DeviceTable& table);

// The identity an Xbox 360 is shown: model number "1" and, when the
// friendly name has no ":", the name with ": 1" appended (cut to 63 bytes).
core::DeviceIdentity XboxIdentity(const core::DeviceIdentity& identity);

// A growing text buffer with an explicit capacity, for documents whose size
// is known roughly in advance.
class TextBuffer {
 public:
  // Reserves `capacity` bytes; throws std::bad_alloc when it cannot.
  explicit TextBuffer(std::size_t capacity);
  const std::string& text() const noexcept { return text_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::string Release() noexcept { return std::move(text_); }

 private:
  friend bool TextBufferAppend(TextBuffer& buffer, std::string_view text) noexcept;
  std::string text_;
  std::size_t capacity_;
};

// Appends `text`. When it does not fit below the capacity (one byte is kept
// for a terminator), the capacity grows by the text's length + 1 for texts
// over 255 bytes and by 256 otherwise. False, with the text left out, when
// memory runs out; the buffer stays as it was.
bool TextBufferAppend(TextBuffer& buffer, std::string_view text) noexcept;

// Writes the tree of `table` starting at entry 0: leaves as
// <name>content</name> with the content XML-escaped, branches around their
// children. Children outside the table are skipped.
void WriteDescriptionTree(TextBuffer& buffer, std::span<const DescriptionNode> table) noexcept;

enum class DeviceVariant { Plain, ProductCapability, Xbox };

// The variant of the device description for a client profile row.
DeviceVariant VariantForClient(int clientRow) noexcept;

// The device description document, or nothing when memory runs out.
std::optional<std::string> WriteDeviceDescription(const core::DeviceIdentity& identity, DeviceVariant variant);

// A service description document, or nothing when memory runs out.
std::optional<std::string> WriteServiceDescription(const ServiceTables& tables);

// The XML declaration every document begins with (23 bytes).
inline constexpr std::string_view kXmlHeader = "<?xml version=\"1.0\"?>\r\n";

// Serves "/rootDesc.xml" (variant by client, from core::Identity()),
// "/ContentDir.xml", "/ConnectionMgr.xml" and
// "/X_MS_MediaReceiverRegistrar.xml".
void AddDescriptionRoutes(http::RouteTable& routes);

}  // namespace upnp
