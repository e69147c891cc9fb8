// Response bodies are written by our own compact JSON writer (large ASCII strings skip the
// library's per-character escaping); the bytes must be what the library's dump gives.

#include "http/http_types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using ojson = nlohmann::ordered_json;

TEST(JsonBytes, SameBytesAsTheLibrarysCompactDump)
{
    std::string longAscii;
    for (int i = 0; i < 1000; ++i)
        longAscii += "^XA^GFA,123,456,7,:0FF0" + std::to_string(i);
    std::string longWithQuoteAtEnd = longAscii + "\"";
    const std::string invalidUtf8 = "a\xff\xfe" "b";

    const std::vector<ojson> cases = {
        ojson::object(),
        ojson::array(),
        ojson(nullptr),
        ojson(true),
        ojson(-12),
        ojson(3.25),
        ojson(1e300),
        ojson("plain"),
        ojson(""),
        ojson("aspas \" e barra \\ e controle \n\t\x01 e DEL \x7f"),
        ojson("acentuação 🖨️"),
        ojson(invalidUtf8),
        ojson(longAscii),
        ojson(longWithQuoteAtEnd),
        ojson{{"success", true}, {"zpl_data", longAscii}, {"bmp_image", "data:image/bmp;base64,Qk0="}, {"message", "Conversão"}},
        ojson{{"chave \"estranha\"", ojson::array({1, "dois", nullptr, ojson::object(), ojson::array({false})})},
              {"aninhado", {{"x", 1.5}, {"y", ojson::array()}}}},
    };
    for (const ojson& value : cases) {
        const std::string expected = value.dump(-1, ' ', false, ojson::error_handler_t::replace);
        EXPECT_EQ(jsonBytes(value).toStdString(), expected);
    }
}

} // namespace
