/*
 * Produces the UPnP device description and the three service descriptions as XML and registers the
 * routes that serve them. The device document starts as a flat table in which branches refer to
 * their children by index; MakeDeviceTable fills it from the identity, the variant's changes are
 * applied, and WriteDescriptionTree walks it into a growing TextBuffer. Service documents skip the
 * table and are written straight from the action and state variable tables. A request's client row
 * selects the device variant, and each thread reuses its last document of that variant while the
 * identity stays the same.
 */
#include "upnp/descriptions.h"

#include <algorithm>
#include <new>
#include <vector>

#include "clients/client_profile.h"
#include "core/text.h"
#include "http/route_table.h"

namespace upnp {
namespace {

// Where the entries of the device tree sit; the children of one branch are
// consecutive.
enum : std::uint16_t {
  // The ranges adjoin, so a change to one moves those after it: 14 device children from 5 end at
  // 18, four icons take 19 to 22, three services 23 to 25, the icons' 20 leaves 26 to 45 and the
  // services' 15 leaves 46 to 60.
  kRoot = 0,
  kSpecVersion = 1,
  kDevice = 2,
  kMajor = 3,
  kDeviceLeaves = 5,  // deviceType .. presentationURL, then the two lists
  // This and kModelUrl are positions within the device leaves, counted from deviceType at 5.
  // ApplyProductCapability overwrites them by index, so they must follow any reordering in
  // MakeDeviceTable.
  kManufacturerUrl = 8,
  kModelUrl = 12,
  kIconList = 17,
  kServiceList = 18,
  kIcons = 19,
  kServices = 23,
  kIconLeaves = 26,
  kServiceLeaves = 46,
  kDeviceChildren = 14,
  kFieldsPerIcon = 5,
  kFieldsPerService = 5,
};

struct Icon {
  std::string_view mimetype, width, height, depth, url;
};
// The row count feeds the index constants. A fifth icon would move kServices to 24, kIconLeaves to
// 27 and kServiceLeaves to 52.
constexpr Icon kIconTable[] = {
    {"image/png", "48", "48", "24", "/icons/sm.png"},
    {"image/png", "120", "120", "24", "/icons/lrg.png"},
    {"image/jpeg", "48", "48", "24", "/icons/sm.jpg"},
    {"image/jpeg", "120", "120", "24", "/icons/lrg.jpg"},
};

struct ServiceRow {
  std::string_view type, id, control, event, scpd;
};
// The last column has to match the paths registered in AddDescriptionRoutes, because clients fetch
// the service descriptions from there.
constexpr ServiceRow kServiceTable[] = {
    {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:upnp-org:serviceId:ContentDirectory", "/ctl/ContentDir",
     "/evt/ContentDir", "/ContentDir.xml"},
    {"urn:schemas-upnp-org:service:ConnectionManager:1", "urn:upnp-org:serviceId:ConnectionManager",
     "/ctl/ConnectionMgr", "/evt/ConnectionMgr", "/ConnectionMgr.xml"},
    {"urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1",
     "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar", "/ctl/X_MS_MediaReceiverRegistrar",
     "/evt/X_MS_MediaReceiverRegistrar", "/X_MS_MediaReceiverRegistrar.xml"},
};

// Starting sizes, not limits: TextBufferAppend grows the buffer when a document needs more.
constexpr std::size_t kDeviceCapacity = 2560;
constexpr std::size_t kServiceCapacity = 2048;

// The element name: the text up to the first character below "!" (space,
// tab, line end), without attributes.
std::string_view ElementName(std::string_view element) noexcept {
  std::size_t i = 0;
  while (i < element.size() && static_cast<unsigned char>(element[i]) >= '!') ++i;
  // Used for closing tags: "root xmlns=..." must be closed as "root", without its attributes.
  return element.substr(0, i);
}

// One pass over the text (find_first_of would search the set once per
// character, and this runs over every text of every description served).
bool NeedsEscape(std::string_view text) noexcept {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '&' || c == '<' || c == '>' || c == '"'; });
}

// Appends the pieces in order; each piece that does not fit is left out,
// as TextBufferAppend does.
void Append(TextBuffer& b, std::initializer_list<std::string_view> pieces) noexcept {
  for (std::string_view p : pieces) TextBufferAppend(b, p);
}

void AppendEscaped(TextBuffer& b, std::string_view text) noexcept {
  // Text with nothing to escape is appended directly, which saves building a temporary string.
  if (!NeedsEscape(text)) {
    TextBufferAppend(b, text);
    return;
  }
  try {
    TextBufferAppend(b, core::XmlEscape(text));
  } catch (const std::bad_alloc&) {
    // Out of memory: the content is left out, as any other piece would be.
  }
}

// Compares the ten fields that MakeDeviceTable puts into the document. A field added there must be
// added here too, or ServedDeviceDescription would go on serving text with the old value.
bool SameIdentity(const core::DeviceIdentity& a, const core::DeviceIdentity& b) noexcept {
  return a.friendlyName.view() == b.friendlyName.view() && a.manufacturer.view() == b.manufacturer.view() &&
         a.manufacturerURL.view() == b.manufacturerURL.view() &&
         a.modelDescription.view() == b.modelDescription.view() && a.modelName.view() == b.modelName.view() &&
         a.modelNumber.view() == b.modelNumber.view() && a.modelURL.view() == b.modelURL.view() &&
         a.serialNumber.view() == b.serialNumber.view() && a.udn.view() == b.udn.view() &&
         a.presentationURL.view() == b.presentationURL.view();
}

// The device description of `variant` as the route serves it. Every
// request of a client of one kind gets the same bytes until the identity
// changes (a rename), so each thread keeps the last document of each
// variant with the identity it was written from, and writes it again only
// when that differs.
std::optional<std::string> ServedDeviceDescription(const core::DeviceIdentity& identity, DeviceVariant variant) {
  struct Kept {
    bool valid = false;
    core::DeviceIdentity identity;
    std::string text;
  };
  // One set per thread, so no lock is needed. The variant is the index, so its values must stay
  // within 0 to 2.
  thread_local std::array<Kept, 3> kept;
  Kept& k = kept[static_cast<std::size_t>(variant)];
  if (k.valid && SameIdentity(k.identity, identity)) return k.text;
  std::optional<std::string> text = WriteDeviceDescription(identity, variant);
  // When writing failed nothing is kept, and the next request tries again.
  if (text) {
    k.identity = identity;
    k.text = *text;
    k.valid = true;
  }
  return text;
}

}  // namespace

// The nodes hold views into `id`, not copies, so the identity must outlive the table. A leading
// "/" in the element marks a leaf; WriteDescriptionTree strips it. Branches give the index of
// their first child and the number of children.
DeviceTable MakeDeviceTable(const core::DeviceIdentity& id) {
  DeviceTable t{};
  t[kRoot] = {"root xmlns=\"urn:schemas-upnp-org:device-1-0\"", {}, kSpecVersion, 2};
  t[kSpecVersion] = {"specVersion", {}, kMajor, 2};
  t[kDevice] = {"device", {}, kDeviceLeaves, kDeviceChildren};
  t[kMajor] = {"/major", "1"};
  t[kMajor + 1] = {"/minor", "0"};
  // Runs from 5 to 16, so presentationURL lands just before kIconList at 17. A leaf added here
  // needs the constants after it moved.
  std::uint16_t i = kDeviceLeaves;
  t[i++] = {"/deviceType", "urn:schemas-upnp-org:device:MediaServer:1"};
  t[i++] = {"/friendlyName", id.friendlyName.view()};
  t[i++] = {"/manufacturer", id.manufacturer.view()};
  t[i++] = {"/manufacturerURL", id.manufacturerURL.view()};
  t[i++] = {"/modelDescription", id.modelDescription.view()};
  t[i++] = {"/modelName", id.modelName.view()};
  t[i++] = {"/modelNumber", id.modelNumber.view()};
  t[i++] = {"/modelURL", id.modelURL.view()};
  t[i++] = {"/serialNumber", id.serialNumber.view()};
  t[i++] = {"/UDN", id.udn.view()};
  t[i++] = {"/dlna:X_DLNADOC xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\"", "DMS-1.50"};
  t[i++] = {"/presentationURL", id.presentationURL.view()};
  t[kIconList] = {"iconList", {}, kIcons, static_cast<std::uint16_t>(std::size(kIconTable))};
  t[kServiceList] = {"serviceList", {}, kServices, static_cast<std::uint16_t>(std::size(kServiceTable))};

  // One running index serves both loops. The second icon, entry 20, gets leaves 31 to 35; after
  // four icons the index is 46, which is kServiceLeaves, where the first service begins.
  std::uint16_t leaf = kIconLeaves;
  for (std::uint16_t k = 0; k < std::size(kIconTable); ++k) {
    const Icon& icon = kIconTable[k];
    t[kIcons + k] = {"icon", {}, leaf, kFieldsPerIcon};
    t[leaf++] = {"/mimetype", icon.mimetype};
    t[leaf++] = {"/width", icon.width};
    t[leaf++] = {"/height", icon.height};
    t[leaf++] = {"/depth", icon.depth};
    t[leaf++] = {"/url", icon.url};
  }
  for (std::uint16_t k = 0; k < std::size(kServiceTable); ++k) {
    const ServiceRow& s = kServiceTable[k];
    t[kServices + k] = {"service", {}, leaf, kFieldsPerService};
    t[leaf++] = {"/serviceType", s.type};
    t[leaf++] = {"/serviceId", s.id};
    t[leaf++] = {"/controlURL", s.control};
    t[leaf++] = {"/eventSubURL", s.event};
    t[leaf++] = {"/SCPDURL", s.scpd};
  }
  return t;
}

// Replaces manufacturerURL and modelURL in place, so the number of device children and the other
// indexes stay valid.
void ApplyProductCapability(DeviceTable& table) {
  table[kManufacturerUrl] = {"/sec:ProductCap", kProductCapabilities};
  table[kModelUrl] = {"/sec:X_ProductCap", kProductCapabilities};
}

core::DeviceIdentity XboxIdentity(const core::DeviceIdentity& identity) {
  core::DeviceIdentity copy = identity;
  copy.modelNumber.Set("1");
  std::string_view name = identity.friendlyName.view();
  // "Den" becomes "Den: 1", while a name that already has a colon is left as it is. `name` views
  // the original identity, so setting the copy does not disturb it.
  if (name.find(':') == std::string_view::npos) copy.friendlyName.Set(std::string(name) + ": 1");
  return copy;
}

TextBuffer::TextBuffer(std::size_t capacity) : capacity_(capacity) { text_.reserve(capacity); }

bool TextBufferAppend(TextBuffer& buffer, std::string_view text) noexcept {
  // The comparison keeps the text shorter than the capacity. With capacity 2560 and 2500 bytes
  // held, a 60-byte piece already triggers growth, to 2816; a 300-byte piece would grow it to
  // 2861. Either step is large enough for the piece.
  if (buffer.text_.size() + text.size() >= buffer.capacity_) {
    std::size_t grown = buffer.capacity_ + (text.size() > 255 ? text.size() + 1 : 256);
    try {
      buffer.text_.reserve(grown);
    } catch (const std::exception&) {
      // The buffer still holds its earlier text and capacity, so later, shorter pieces may still
      // fit.
      return false;
    }
    buffer.capacity_ = grown;
  }
  buffer.text_.append(text);  // fits in the reserved capacity: cannot throw
  return true;
}

// Walks the table depth first without recursion, starting at entry 0. A branch is opened and
// pushed on the stack, its children are written, and its end tag follows when the last child is
// done.
void WriteDescriptionTree(TextBuffer& b, std::span<const DescriptionNode> table) noexcept {
  struct Open {
    // `next` is the child being written and `end` is one past the last; `element` is kept for the
    // end tag.
    std::size_t next, end;
    std::string_view element;
  };
  if (table.empty() || table[0].element == nullptr) return;
  // The tree is shallow; a fixed stack keeps this free of allocation.
  constexpr std::size_t kMaxDepth = 16;
  std::array<Open, kMaxDepth> stack{};
  std::size_t depth = 0;
  std::size_t at = 0;
  for (;;) {
    const DescriptionNode& node = table[at];
    bool descended = false;
    if (node.IsLeaf()) {
      std::string_view element = std::string_view(node.element).substr(1);
      Append(b, {"<", element, ">"});
      AppendEscaped(b, node.text);
      Append(b, {"</", ElementName(element), ">"});
    } else {
      Append(b, {"<", node.element, ">"});
      std::size_t first = node.firstChild, end = first + node.childCount;
      // A branch that has no children, points past the table or would overflow the stack is closed
      // at once as an empty element.
      if (node.childCount > 0 && end <= table.size() && depth < kMaxDepth) {
        stack[depth++] = {first, end, node.element};
        at = first;
        descended = true;
      } else {
        Append(b, {"</", ElementName(node.element), ">"});
      }
    }
    if (descended) continue;
    // Move to the next sibling, closing every branch whose children are done.
    for (;;) {
      if (depth == 0) return;
      Open& top = stack[depth - 1];
      // After minor, entry 4, specVersion's `next` reaches its end of 5, so it is closed and
      // popped. The root's `next` then goes from 1 to 2 and the walk continues with the device.
      if (++top.next < top.end) break;
      Append(b, {"</", ElementName(top.element), ">"});
      --depth;
    }
    at = stack[depth - 1].next;
  }
}

DeviceVariant VariantForClient(int clientRow) noexcept {
  const clients::ClientProfile& row = clients::ClientProfileRow(clientRow);
  // The Xbox 360 test comes first, so such a client gets the Xbox variant even if its row also has
  // the product capability quirk.
  if (row.type == clients::ClientType::Xbox360) return DeviceVariant::Xbox;
  if (row.quirks.Has(clients::Quirk::ProductCapDescription)) return DeviceVariant::ProductCapability;
  return DeviceVariant::Plain;
}

std::optional<std::string> WriteDeviceDescription(const core::DeviceIdentity& identity, DeviceVariant variant) {
  try {
    // Declared outside the branch because the table's views point into it until the tree has been
    // written.
    core::DeviceIdentity xbox;
    const core::DeviceIdentity* shown = &identity;
    if (variant == DeviceVariant::Xbox) {
      xbox = XboxIdentity(identity);
      shown = &xbox;
    }
    DeviceTable table = MakeDeviceTable(*shown);
    if (variant == DeviceVariant::ProductCapability) ApplyProductCapability(table);
    TextBuffer b(kDeviceCapacity);
    TextBufferAppend(b, kXmlHeader);
    WriteDescriptionTree(b, table);
    return b.Release();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::string> WriteServiceDescription(const ServiceTables& tables) {
  try {
    TextBuffer b(kServiceCapacity);
    Append(b, {kXmlHeader, "<", "scpd xmlns=\"urn:schemas-upnp-org:service-1-0\"", ">",
               "<specVersion><major>1</major><minor>0</minor></specVersion>", "<actionList>"});
    for (const ActionEntry& action : tables.actions) {
      Append(b, {"<action><name>", action.name, "</name>"});
      // An action without arguments gets no argumentList element at all.
      if (!action.arguments.empty()) {
        TextBufferAppend(b, "<argumentList>");
        for (const ArgumentEntry& arg : action.arguments) {
          // An index beyond the variable table gives an empty name instead of reading past its
          // end.
          std::string_view related =
              arg.relatedStateVariable < tables.variables.size() ? tables.variables[arg.relatedStateVariable].name : "";
          Append(b, {"<argument><name>", arg.name, "</name><direction>",
                     arg.direction == ArgumentDirection::In ? "in" : "out", "</direction><relatedStateVariable>",
                     related, "</relatedStateVariable></argument>"});
        }
        TextBufferAppend(b, "</argumentList>");
      }
      TextBufferAppend(b, "</action>");
    }
    TextBufferAppend(b, "</actionList><serviceStateTable>");
    for (const StateVariableEntry& v : tables.variables) {
      Append(b, {"<stateVariable sendEvents=\"", v.sendEvents() ? "yes" : "no", "\"><name>", v.name,
                 "</name><dataType>", DataTypeName(v.type()), "</dataType>"});
      std::vector<std::string_view> allowed = AllowedValues(v);
      if (!allowed.empty()) {
        TextBufferAppend(b, "<allowedValueList>");
        for (std::string_view value : allowed) Append(b, {"<allowedValue>", value, "</allowedValue>"});
        TextBufferAppend(b, "</allowedValueList>");
      }
      // kNoValue marks a variable without a default, and the element is then omitted.
      if (v.defaultValue != kNoValue) Append(b, {"<defaultValue>", ValueString(v.defaultValue), "</defaultValue>"});
      TextBufferAppend(b, "</stateVariable>");
    }
    TextBufferAppend(b, "</serviceStateTable></scpd>");
    return b.Release();
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

// The descriptions are written from memory in microseconds: their
// handlers run on the event loop (http::HandlerKind::Immediate).
void AddDescriptionRoutes(http::RouteTable& routes) {
  using http::PathMatch;
  using http::RouteMethod;
  routes.Add(
      RouteMethod::Get, PathMatch::Exact, "/rootDesc.xml",
      [](http::HttpConnection& c, std::string_view) {
        DeviceVariant variant = VariantForClient(c.clientRow);
        // The identity is read when the document is generated, not when the route is added, so a
        // rename shows up without registering again.
        http::ServeGeneratedDocument(c, [variant] { return ServedDeviceDescription(core::Identity(), variant); });
      },
      http::HandlerKind::Immediate);
  const std::pair<const char*, Service> services[] = {
      {"/ContentDir.xml", Service::ContentDirectory},
      {"/ConnectionMgr.xml", Service::ConnectionManager},
      {"/X_MS_MediaReceiverRegistrar.xml", Service::MediaReceiverRegistrar},
  };
  // The handler outlives this loop, so it captures its own copy of `service`.
  for (auto [path, service] : services) {
    routes.Add(
        RouteMethod::Get, PathMatch::Exact, path,
        [service = service](http::HttpConnection& c, std::string_view) {
          http::ServeGeneratedDocument(c, [service] { return WriteServiceDescription(TablesFor(service)); });
        },
        http::HandlerKind::Immediate);
  }
}

}  // namespace upnp
