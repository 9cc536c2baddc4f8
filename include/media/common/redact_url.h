#pragma once

#include <string>

namespace media {
namespace common {

// The address with the password of its user information replaced by "***"
// (rtsp://user:secret@host/path -> rtsp://user:***@host/path), for anything that is printed.
// Addresses without a password come back unchanged.
std::string redact_url(const std::string& url);

// Free text (a library's log line) with every address in it redacted as redact_url does.
// An address ends its user information and host at '/', '?', '#', whitespace or a quote.
std::string redact_urls_in_text(const std::string& text);

}  // namespace common
}  // namespace media
