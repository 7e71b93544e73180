#include "proto/proto.h"

#include <gtest/gtest.h>

namespace mivo::proto {
namespace {

TEST(Parse, Minimal) {
    auto f = Parse("a.proto", "syntax = \"proto3\";");
    ASSERT_TRUE(f) << f.error().Message();
}

}  // namespace
}  // namespace mivo::proto
