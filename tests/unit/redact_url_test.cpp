#include <gtest/gtest.h>

#include <string>

#include "media/common/redact_url.h"

namespace {

struct RedactCase {
    const char* name;
    const char* url;
    const char* expected;
};

class RedactUrl_Address : public ::testing::TestWithParam<RedactCase> {};

TEST_P(RedactUrl_Address, ReplacesOnlyThePassword) {
    EXPECT_EQ(media::common::redact_url(GetParam().url), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RedactUrl_Address,
    ::testing::Values(
        RedactCase{"Password", "rtsp://user:pass@host:554/path", "rtsp://user:***@host:554/path"},
        RedactCase{"PasswordNoPath", "rtmp://u:p@10.0.0.1", "rtmp://u:***@10.0.0.1"},
        RedactCase{"PasswordWithAt", "rtsp://user:p@ss@host/x", "rtsp://user:***@host/x"},
        RedactCase{"PasswordWithColon", "rtsp://user:a:b@host:8554/x", "rtsp://user:***@host:8554/x"},
        RedactCase{"EmptyPassword", "rtsp://user:@host/x", "rtsp://user:***@host/x"},
        RedactCase{"UserOnly", "rtsp://user@host:554/path", "rtsp://user@host:554/path"},
        RedactCase{"NoUserInfo", "rtsp://host:554/path", "rtsp://host:554/path"},
        RedactCase{"AtInPath", "rtsp://host:554/a:b@c", "rtsp://host:554/a:b@c"},
        RedactCase{"AtInQuery", "rtsp://host:554/p?u=a:b@c", "rtsp://host:554/p?u=a:b@c"},
        RedactCase{"AtInFragment", "rtsp://host#a:b@c", "rtsp://host#a:b@c"},
        RedactCase{"UserOnlyAtInPath", "rtsp://user@host/x:y@z", "rtsp://user@host/x:y@z"},
        RedactCase{"PlainFile", "/data/video:1@2.mp4", "/data/video:1@2.mp4"},
        RedactCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<RedactCase>& p) { return std::string(p.param.name); });

}  // namespace
