#include "printers/host_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// Answers shaped like a real printer's: <STX>fields<ETX><CR><LF>, three times.
QByteArray frame(const char* body)
{
    return QByteArray("\x02") + body + "\x03\r\n";
}

const char* const kIdle1 = "030,0,0,1218,000,0,0,0,000,0,0,0";
const char* const kIdle2 = "001,0,0,0,0,2,6,0,00000000,1,000";
const char* const kThird = "1234,0";

QByteArray answer(const char* s1, const char* s2 = kIdle2, const char* s3 = kThird)
{
    return frame(s1) + frame(s2) + frame(s3);
}

struct Expected {
    bool paperOut = false;
    bool paused = false;
    bool bufferFull = false;
    bool headOpen = false;
    bool ribbonOut = false;
    int formats = 0;
    int remaining = 0;
};

struct Case {
    std::string name;
    QByteArray bytes;
    std::optional<Expected> expected; // nullopt: unknown
};

} // namespace

TEST(HostStatusParse, TableOfAnswers)
{
    const Case cases[] = {
        {"idle", answer(kIdle1), Expected{}},
        {"paper out", answer("030,1,0,1218,000,0,0,0,000,0,0,0"), Expected{.paperOut = true}},
        {"paused", answer("030,0,1,1218,000,0,0,0,000,0,0,0"), Expected{.paused = true}},
        {"buffer full, 12 formats waiting", answer("030,0,0,1218,012,1,0,0,000,0,0,0"), Expected{.bufferFull = true, .formats = 12}},
        {"head up", answer(kIdle1, "001,0,1,0,0,2,6,0,00000000,1,000"), Expected{.headOpen = true}},
        {"ribbon out", answer(kIdle1, "001,0,0,1,1,2,6,0,00000000,1,000"), Expected{.ribbonOut = true}},
        {"labels remaining in batch", answer(kIdle1, "001,0,0,0,0,2,6,0,00000042,1,000"), Expected{.remaining = 42}},
        {"every flag on",
         answer("030,1,1,1218,003,1,1,1,000,1,1,1", "001,1,1,1,1,4,6,1,00000007,1,002"),
         Expected{true, true, true, true, true, 3, 7}},
        // Flags that are not ours (diagnostic, partial format, temperatures, thermal transfer)
        // must not leak into the ones we report.
        {"other flags only", answer("030,0,0,1218,000,0,1,1,000,1,1,1", "001,1,0,0,1,1,6,1,00000000,1,000"), Expected{}},
        {"blanks around fields and frames",
         QByteArray("\r\n ") + frame(" 030, 1 ,0,1218, 005 ,0,0,0,000,0,0,0 ") + " " + frame("001,0,0, 1,0,2,6,0,00000000,1,000")
             + frame("1234,0") + "\r\n",
         Expected{.paperOut = true, .ribbonOut = true, .formats = 5}},
        {"LF only between frames", QByteArray("\x02") + kIdle1 + "\x03\n\x02" + kIdle2 + "\x03\n\x02" + kThird + "\x03\n", Expected{}},

        {"nothing", QByteArray(), std::nullopt},
        {"one string", frame(kIdle1), std::nullopt},
        {"two strings", frame(kIdle1) + frame(kIdle2), std::nullopt},
        {"third string cut off", frame(kIdle1) + frame(kIdle2) + "\x02" "1234", std::nullopt},
        {"four strings", answer(kIdle1) + frame(kThird), std::nullopt},
        {"strings out of order", frame(kIdle2) + frame(kIdle1) + frame(kThird), std::nullopt},
        {"flag 2", answer("030,2,0,1218,000,0,0,0,000,0,0,0"), std::nullopt},
        {"flag letter", answer(kIdle1, "001,0,Y,0,0,2,6,0,00000000,1,000"), std::nullopt},
        {"empty flag", answer("030,,0,1218,000,0,0,0,000,0,0,0"), std::nullopt},
        {"flag written 01", answer("030,01,0,1218,000,0,0,0,000,0,0,0"), std::nullopt},
        {"negative count", answer("030,0,0,1218,-01,0,0,0,000,0,0,0"), std::nullopt},
        {"field missing in string 1", answer("030,0,0,1218,000,0,0,0,000,0,0"), std::nullopt},
        {"extra field in string 2", answer(kIdle1, "001,0,0,0,0,2,6,0,00000000,1,000,9"), std::nullopt},
        {"no STX", QByteArray(kIdle1) + "\x03\r\n" + frame(kIdle2) + frame(kThird), std::nullopt},
        {"garbage before", QByteArray("OK") + answer(kIdle1), std::nullopt},
        {"garbage between", frame(kIdle1) + "xx" + frame(kIdle2) + frame(kThird), std::nullopt},
        {"nested STX", QByteArray("\x02") + "030,0\x02" + "0,1218\x03\r\n" + frame(kIdle2) + frame(kThird), std::nullopt},
        {"binary noise", QByteArray("\xff\x00\x02\x03\x03\x03", 6), std::nullopt},
        {"text answer of another language", QByteArray("NNNNNNNN\r"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<HostStatus> got = hoststatus::parse(c.bytes);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got)
            continue;
        EXPECT_EQ(got->paperOut, c.expected->paperOut);
        EXPECT_EQ(got->paused, c.expected->paused);
        EXPECT_EQ(got->bufferFull, c.expected->bufferFull);
        EXPECT_EQ(got->headOpen, c.expected->headOpen);
        EXPECT_EQ(got->ribbonOut, c.expected->ribbonOut);
        EXPECT_EQ(got->formatsInBuffer, c.expected->formats);
        EXPECT_EQ(got->labelsRemaining, c.expected->remaining);
    }
}

TEST(HostStatusParse, HugeCountsSaturateInsteadOfWrapping)
{
    const auto got = hoststatus::parse(answer(kIdle1, "001,0,0,0,0,2,6,0,99999999999999999999999,1,000"));
    ASSERT_TRUE(got);
    EXPECT_GT(got->labelsRemaining, 99'999'999);
}

TEST(HostStatusParse, AnswerIsCompleteAtTheThirdFrameEnd)
{
    const QByteArray full = answer(kIdle1);
    EXPECT_FALSE(hoststatus::answerComplete(QByteArray()));
    EXPECT_FALSE(hoststatus::answerComplete(frame(kIdle1) + frame(kIdle2)));
    EXPECT_FALSE(hoststatus::answerComplete(full.first(full.size() - 3)));
    EXPECT_TRUE(hoststatus::answerComplete(full.first(full.size() - 2))); // CR LF may still be on its way
    EXPECT_TRUE(hoststatus::answerComplete(full));
}

TEST(HostStatusReasons, OperatorWordsInFixedOrder)
{
    EXPECT_TRUE(hoststatus::reasonWords(HostStatus{}).isEmpty());
    HostStatus all;
    all.paperOut = all.paused = all.headOpen = all.ribbonOut = all.bufferFull = true;
    EXPECT_EQ(hoststatus::reasonWords(all),
              (QStringList{QStringLiteral("Sem papel"), QStringLiteral("Cabeça aberta"), QStringLiteral("Pausada"), QStringLiteral("Sem ribbon")}));
    HostStatus head;
    head.headOpen = true;
    EXPECT_EQ(hoststatus::reasonWords(head), QStringList{QStringLiteral("Cabeça aberta")});
}
