// The standard method codec both sides of the plug-in interface share: what goes in comes
// out, and a malformed message is refused rather than read past its end.
#include "brevindo/method_channel.h"

#include <gtest/gtest.h>

namespace {

using bvplugin::Value;
namespace codec = bvplugin::codec;

// A call carrying every value kind is encoded, decoded and checked field by field, then success,
// error and empty replies.
TEST(MethodCodec, CallAndRepliesRoundTrip)
{
    // The list covers int32, int64, double, bool, null and a 300-character string; "nome" carries
    // non-ASCII UTF-8 text.
    const Value args = Value::ofMap({{"list", Value::ofList({Value::ofInt32(-7), Value::ofInt64(1LL << 40), Value::ofDouble(2.5),
                                                             Value::ofBool(true), Value(), Value::ofString(std::string(300, 'x'))})},
                                     {"nome", Value::ofString("Impressão ç")}});
    const auto bytes = codec::encodeMethodCall("get_connected_devices", args);
    const auto call = codec::decodeMethodCall(bytes.data(), bytes.size());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, "get_connected_devices");
    const Value* list = call->arguments.find("list");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->items.size(), 6u);
    EXPECT_EQ(list->items[0].integer, -7);
    // The value needs more than 32 bits, so it must come back through the 64-bit integer path
    // intact.
    EXPECT_EQ(list->items[1].integer, 1LL << 40);
    EXPECT_EQ(list->items[2].real, 2.5);
    EXPECT_TRUE(list->items[3].boolean);
    EXPECT_TRUE(list->items[4].isNull());
    EXPECT_EQ(list->items[5].text.size(), 300u); // a two-byte size
    EXPECT_EQ(call->arguments.find("nome")->text, "Impressão ç");

    const auto ok = codec::encodeSuccess(Value::ofInt32(3));
    const auto okReply = codec::decodeReply(ok.data(), ok.size());
    ASSERT_TRUE(okReply);
    EXPECT_EQ(okReply->kind, bvplugin::MethodReply::Kind::success);
    EXPECT_EQ(okReply->value.integer, 3);

    const auto err = codec::encodeError("enumeration_failed", "udev indisponível");
    const auto errReply = codec::decodeReply(err.data(), err.size());
    ASSERT_TRUE(errReply);
    EXPECT_EQ(errReply->kind, bvplugin::MethodReply::Kind::error);
    EXPECT_EQ(errReply->errorCode, "enumeration_failed");
    EXPECT_EQ(errReply->errorMessage, "udev indisponível");

    // An empty reply buffer decodes to notImplemented rather than failing, the same outcome as an
    // unanswered call.
    const auto none = codec::decodeReply(nullptr, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, bvplugin::MethodReply::Kind::notImplemented);
}

// Every case must decode to an empty optional.
TEST(MethodCodec, MalformedMessagesAreRefused)
{
    const auto good = codec::encodeMethodCall("x", Value::ofList({Value::ofString("abc")}));
    // One hundred nested one-element lists closed by a final byte; the decoder must refuse this
    // depth.
    std::vector<uint8_t> deep;
    for (int i = 0; i < 100; ++i) {
        deep.push_back(12); // a list holding a list holding ...
        deep.push_back(1);
    }
    deep.push_back(0);
    // Dropping one byte or adding one both fail, so a call decodes only when it uses the buffer
    // exactly to its end.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"trailing bytes", [&] { auto b = good; b.push_back(0); return b; }()},
        {"name not a string", {3, 1, 0, 0, 0, 0}},
        {"size beyond the buffer", {7, 1, 'x', 12, 250, 0}},
        {"four-byte size lying", {7, 1, 'x', 7, 255, 0xff, 0xff, 0xff, 0x7f}},
        {"unknown type", {7, 1, 'x', 99}},
        {"nested too deep", [&] { std::vector<uint8_t> b{7, 1, 'x'}; b.insert(b.end(), deep.begin(), deep.end()); return b; }()},
    };
    for (const auto& [what, bytes] : cases)
        EXPECT_FALSE(codec::decodeMethodCall(bytes.data(), bytes.size())) << what;

    // Unlike the empty buffer, each of these non-empty reply buffers must be refused.
    const std::vector<std::vector<uint8_t>> replies = {{2, 0}, {0}, {0, 0, 0}, {1, 0, 0, 0}, {1, 7, 1, 'e', 3, 0, 0, 0, 0, 0}};
    for (const auto& bytes : replies)
        EXPECT_FALSE(codec::decodeReply(bytes.data(), bytes.size()));
}

} // namespace
