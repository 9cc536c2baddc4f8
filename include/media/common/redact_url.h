#pragma once

#include <string>

namespace media {
namespace common {

// The address with the password of its user information replaced by "***"
// (rtsp://user:secret@host/path -> rtsp://user:***@host/path), for anything that is printed.
// Addresses without a password come back unchanged.
std::string redact_url(const std::string& url);

}  // namespace common
}  // namespace media
