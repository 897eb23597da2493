/*
 * Passes user-visible messages through one process-wide sink, kept in an atomic pointer that
 * starts at the standard-error sink and is not null afterwards either. The titled variants look up
 * their texts in the language table and then go through ShowMessage.
 */
#include "shell/message_box.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "core/log.h"
#include "shell/language_xml.h"

namespace shell {
namespace {

class StderrSink final : public MessageSink {
 public:
  void Show(std::string_view caption, std::string_view text) override {
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(caption.size()), caption.data(),
                 static_cast<int>(text.size()), text.data());
  }
};

StderrSink g_stderrSink;
std::atomic<MessageSink*> g_sink{&g_stderrSink};

}  // namespace

void SetMessageSink(MessageSink* sink) noexcept { g_sink.store(sink ? sink : &g_stderrSink); }

void ShowMessage(std::string_view caption, std::string_view text) noexcept {
  try {
    // Logging comes before Show, so a sink that throws cannot keep the text from reaching Log.
    core::Log(core::Facility::General, core::LogLevel::Warn, "message: %.*s", static_cast<int>(text.size()),
              text.data());
    g_sink.load()->Show(caption, text);
  } catch (...) {
    // A message that cannot be shown must not end the operation reporting it.
  }
}

void ShowTitledMessage(std::string_view text) noexcept { ShowMessage(Lookup("server_title"), text); }

void ShowLanguageMessage(const char* key) noexcept { ShowMessage(Lookup("server_title"), Lookup(key)); }

}  // namespace shell
