// What the logs keep of request data (masked, cut short) and how big and how old their
// files may get.

#include "log_test_support.h"

#include "logging/daily_log_file.h"
#include "logging/log_sanitizer.h"

#include <QDate>
#include <QFileInfo>

using namespace logtest;

namespace {

class LogLimitsTest : public LogTest {
protected:
    void TearDown() override
    {
        DailyLogFile::setLimits(DailyLogFile::Limits{});
        LogTest::TearDown();
    }
};

} // namespace

TEST(LogSanitizer, SecretValuesAreMaskedWhereverTheyAppear)
{
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"/health?token=abc123&x=1", "/health?token=***&x=1"},
        {"/print?ACCESS_TOKEN=abc", "/print?ACCESS_TOKEN=***"},
        {R"({"apiToken":"s3cr3t","copies":2})", R"({"apiToken":"***","copies":2})"},
        {R"({"user":{"Password": "p w \" x","n":1}})", R"({"user":{"Password": "***","n":1}})"},
        {R"({"pin":1,"client_secret":12345})", R"({"pin":1,"client_secret":***})"},
        {"Authorization: Bearer abc.def", "Authorization: ***"},
        {"api_key=XYZ; X-Api-Key: k2", "api_key=***; X-Api-Key: ***"},
        {"apikey='q'", "apikey='***'"},
        // A value cut off before its closing quote is still a value.
        {R"({"token":"abcdef)", R"({"token":"***")"},
        // Case-blind as Unicode folds it: the Kelvin sign is a "k", the long s an "s".
        {"TOKEN=1 Api-KEY=2 PassWord=3", "TOKEN=*** Api-KEY=*** PassWord=***"},
        {"to\u212Aen=abc", "to\u212Aen=***"},
        {"\u017Fecret=abc", "\u017Fecret=***"},
        // Words without a value are not secrets.
        {"token inválido para a impressora", "token inválido para a impressora"},
        {"printer=10.0.0.5:9100", "printer=10.0.0.5:9100"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(logsafe::masked(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;

    EXPECT_TRUE(logsafe::isSecretName(u"X-Api-Key"));
    EXPECT_TRUE(logsafe::isSecretName(u"refreshToken"));
    EXPECT_FALSE(logsafe::isSecretName(u"metadata"));
}

TEST(LogSanitizer, LongValuesKeepAShortPrefix)
{
    const QString query = QStringLiteral("/health?") + QString(30000, QLatin1Char('q'));
    const QString cut = logsafe::value(query);
    EXPECT_TRUE(cut.startsWith(QStringLiteral("/health?qqq")));
    EXPECT_LT(cut.size(), logsafe::kValueChars + 40);
    EXPECT_TRUE(cut.contains(QStringLiteral("+29808 caracteres")));

    // A secret far into a long value, or straddling the cut, never shows.
    const QString far = QString(5000, QLatin1Char('x')) + QStringLiteral("&token=SEGREDO");
    EXPECT_FALSE(logsafe::value(far).contains(QStringLiteral("SEGREDO")));
    const QString straddling = QStringLiteral(R"({"apiToken":")") + QString(100000, QLatin1Char('S')) + QStringLiteral("\"}");
    EXPECT_FALSE(logsafe::value(straddling).contains(QStringLiteral("SSS")));
    EXPECT_EQ(logsafe::value(QStringLiteral("curto")), QStringLiteral("curto"));
}

TEST_F(LogLimitsTest, FilesStopAtTheirCapWithOneNote)
{
    DailyLogFile::setLimits({64 * 1024, 30});
    AppLogger::initFileLogging();
    // A line far over the line bound is cut, not written whole.
    AppLogger::w(QString(100000, QLatin1Char('W')), QStringLiteral("carga"));
    const QString line(200, QLatin1Char('L'));
    for (int i = 0; i < 2000; ++i)
        AppLogger::i(line, QStringLiteral("carga"));
    AppLogger::flush();

    const QString path = AppLogger::currentFilePath();
    EXPECT_LE(QFileInfo(path).size(), 64 * 1024);
    const QStringList lines = fileLines(path);
    EXPECT_EQ(lines.filter(QStringLiteral("Arquivo de log no limite de")).size(), 1);
    EXPECT_TRUE(lines.last().contains(QStringLiteral("[WARN][logger] Arquivo de log no limite de")));
    ASSERT_FALSE(lines.isEmpty());
    for (const QString& l : lines)
        EXPECT_LE(l.size(), logsafe::kLineChars + 40);
    const QStringList cut = lines.filter(QStringLiteral("WWWW"));
    ASSERT_EQ(cut.size(), 1);
    EXPECT_TRUE(cut.first().endsWith(QStringLiteral(" caracteres]")));
    // Lines went in until the cap (less the room kept for notes): most of it is used.
    EXPECT_GT(lines.filter(line).size(), 200);
}

TEST_F(LogLimitsTest, FilesPastTheRetentionAreRemovedWhenADayOpens)
{
    DailyLogFile::setLimits({50LL * 1024 * 1024, 30});
    QDir().mkpath(logsDir());
    const QDate today = QDate::currentDate();
    auto name = [&](const char* base, int daysAgo) {
        return QString::fromLatin1(base) + QLatin1Char('_') + today.addDays(-daysAgo).toString(QStringLiteral("yyyy-MM-dd"))
               + QStringLiteral(".log");
    };
    const QStringList old = {name("brevindo", 31), name("brevindo", 400), name("brevindo_error", 45)};
    const QStringList kept = {name("brevindo", 30), name("brevindo_error", 2), QStringLiteral("notas.txt"),
                              QStringLiteral("brevindo_2001-01-01.log.zip")};
    for (const QString& f : old + kept) {
        QFile file(logsDir() + QLatin1Char('/') + f);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x\n");
    }
    AppLogger::initFileLogging();
    ErrorLogger::initFileLogging();
    for (const QString& f : old)
        EXPECT_FALSE(QFile::exists(logsDir() + QLatin1Char('/') + f)) << f.toStdString();
    for (const QString& f : kept)
        EXPECT_TRUE(QFile::exists(logsDir() + QLatin1Char('/') + f)) << f.toStdString();
}
