// User-visible messages. The window layer shows them as modal message
// boxes; without windows they go to standard error as "caption: text".
//
// The sink is process-wide and set once at start-up, before other threads
// run; Show may then be called from any thread (each sink says how it
// hands the message to its thread).
#pragma once

#include <string_view>

namespace shell {

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Show(std::string_view caption, std::string_view text) = 0;
};

// Installs `sink` (null restores the standard-error sink). The sink must
// outlive its use.
void SetMessageSink(MessageSink* sink) noexcept;

// Shows a literal text with an explicit caption. Never throws.
void ShowMessage(std::string_view caption, std::string_view text) noexcept;

// Shows a literal text with the caption "server_title" from the language
// table.
void ShowTitledMessage(std::string_view text) noexcept;

// Shows the language text of `key` with the caption "server_title".
void ShowLanguageMessage(const char* key) noexcept;

}  // namespace shell
