#pragma once
// Redaction of text about a host before it goes to a model service: dotted-quad addresses,
// password/passwd/pwd and api_key/token/secret assignments, PEM private-key blocks and bearer
// tokens are masked, in that order. Safe from any number of threads.
#include <string>
#include <string_view>

namespace ai {

// The redacted text; with enabled false the input comes back byte for byte. When enabled, an
// ill-formed UTF-8 sequence is read as U+FFFD (the result goes into JSON toward the service).
std::string Sanitize(std::string_view text, bool enabled);

// Sanitize for the output of a command the agent ran, before it goes to the model: output is
// often cut short (head, a size limit), so a private-key block whose end line is missing is
// also masked, from its start to the end of the text.
std::string SanitizeCommandOutput(std::string_view text, bool enabled);

}  // namespace ai
