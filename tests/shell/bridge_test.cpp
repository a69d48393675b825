#include "shell/bridge.hpp"

#include <gtest/gtest.h>

namespace qm::bridge {
namespace {

TEST(Bridge, CommandNames) {
  EXPECT_EQ(command_name("/status"), "status");
  EXPECT_EQ(command_name("/send_file?x=1"), "send_file");
  EXPECT_EQ(command_name("/caf%C3%A9"), "caf\xc3\xa9");
  EXPECT_EQ(command_name("/a%2Fb"), "a/b");
  EXPECT_EQ(command_name("/"), "");
}

TEST(Bridge, BodiesAndAnswers) {
  EXPECT_EQ(arguments("application/octet-stream", {1, 2}).form, app::Args::Form::Raw);
  EXPECT_EQ(arguments("application/octet-stream; x=y", {}).form, app::Args::Form::Raw);
  EXPECT_EQ(arguments("application/json", {'{', '}'}).form, app::Args::Form::Json);
  EXPECT_EQ(arguments("", {}).form, app::Args::Form::Json);
  EXPECT_EQ(arguments("text/plain", {7}).body, Bytes{7});

  Reply json = reply({app::Answer::Kind::Json, "[1,null]", {}});
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.content_type, "application/json");
  EXPECT_EQ(std::string(json.body.begin(), json.body.end()), "[1,null]");
  Reply raw = reply({app::Answer::Kind::Raw, "", {0, 255}});
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.content_type, "application/octet-stream");
  EXPECT_EQ(raw.body, Bytes({0, 255}));
  Reply error = reply({app::Answer::Kind::Error, "no account is open", {}});
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(std::string(error.body.begin(), error.body.end()), "no account is open");
}

}  // namespace
}  // namespace qm::bridge
