// `brevindo convert` with PDF input, as a real child process: the same PCX and ZPL as the
// agent's PDF conversions, every page in order with --all-pages, and clear refusals.

#include "conversion_test_support.h"

#include "conversion/api_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"

#include <QDir>
#include <QFile>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace convtest;

namespace {

struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

RunResult convert(const QStringList& args)
{
    QProcess process;
    process.start(testutil::binDir() + QStringLiteral("/convert_cli_driver"), args);
    RunResult result;
    if (!process.waitForFinished(120000)) {
        ADD_FAILURE() << "convert did not finish";
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

template <typename T>
T value(std::variant<T, std::string> result)
{
    if (auto* error = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "conversion failed: " << *error;
        return T{};
    }
    return std::get<T>(std::move(result));
}

class ConvertPdfCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFile::exists(testutil::binDir() + QStringLiteral("/convert_cli_driver")));
        ASSERT_TRUE(dir.isValid());
        SettingsStore::instance().clear();
        pdfPath = dir.filePath(QStringLiteral("etiquetas.pdf"));
        pdf = writePdf(QSizeF(144, 72), 3, [](QPainter& painter, int page) {
            painter.fillRect(QRectF(10 + 30 * page, 5, 10, 60), Qt::black);
            painter.fillRect(QRectF(100, 10, 30, 30), QColor(110, 110, 110));
        });
        QFile file(pdfPath);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(pdf);
    }

    QTemporaryDir dir;
    QString pdfPath;
    QByteArray pdf;
    ApiService api;
};

} // namespace

TEST_F(ConvertPdfCli, PcxOfTheFirstPageOrOfEveryPageLikeTheAgent)
{
    RunResult r = convert({pdfPath, QStringLiteral("--to"), QStringLiteral("pcx")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 128, 203.0))).pcx);

    // A lower threshold leaves the grey square out; 300 dpi makes the page 600 dots wide.
    r = convert({pdfPath, QStringLiteral("--to=pcx"), QStringLiteral("--dpi"), QStringLiteral("300"),
                 QStringLiteral("--threshold"), QStringLiteral("100")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 100, 300.0))).pcx);
    EXPECT_EQ(decodePcx(r.out)->width, 600);

    const QString folder = dir.filePath(QStringLiteral("paginas"));
    r = convert({pdfPath, QStringLiteral("--to"), QStringLiteral("pcx"), QStringLiteral("--all-pages"),
                 QStringLiteral("-o"), folder});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<PdfPageResult> pages = value(outcome(api.convertPdfToPcxAllPagesWithPng(pdf, 128, 203.0)));
    ASSERT_EQ(pages.size(), 3);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files, QDir::Name),
              (QStringList{QStringLiteral("page1.pcx"), QStringLiteral("page2.pcx"), QStringLiteral("page3.pcx")}));
    for (int n = 1; n <= 3; ++n) {
        QFile file(QDir(folder).filePath(QStringLiteral("page%1.pcx").arg(n)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), pages[n - 1].pcx) << "page " << n;
    }
}

TEST_F(ConvertPdfCli, ZplTakesTheBlackAndWhitePageRoute)
{
    RunResult r = convert({pdfPath, QStringLiteral("--to"), QStringLiteral("zpl")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, value(outcome(api.convertPdfToPrinterProtocol(pdf))));

    r = convert({pdfPath, QStringLiteral("--to"), QStringLiteral("zpl"), QStringLiteral("--offset"),
                 QStringLiteral("3,2"), QStringLiteral("--label"), QStringLiteral("60x40")});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.startsWith("^XA^LH0,0^PW504^LL336^FO24,16^GFA,")) << r.out.left(40).toStdString();
}

TEST_F(ConvertPdfCli, RefusalsAreOneLineAndExitTwo)
{
    const QString notPdf = dir.filePath(QStringLiteral("quebrado.pdf"));
    QFile file(notPdf);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("isto não é um PDF");
    file.close();
    const QString png = dir.filePath(QStringLiteral("etiqueta.png"));
    labelPattern(40, 20).save(png);

    struct Case {
        QStringList args;
        const char* message;
    };
    const Case cases[] = {
        {{pdfPath, "--to", "ppla"}, "para PDF use --to zpl ou --to pcx"},
        {{pdfPath, "--to", "zpl", "--dpi", "300"}, "só valem para PDF com --to pcx"},
        {{pdfPath, "--to", "pcx", "--all-pages"}, "com --all-pages informe com -o a pasta"},
        {{pdfPath, "--to", "pcx", "--threshold", "abc"}, "limiar inválido: 'abc'"},
        {{pdfPath, "--to", "pcx", "--dpi", "0"}, "resolução inválida: '0'"},
        {{png, "--to", "pcx", "--dpi", "300"}, "só valem para PDF"},
        {{notPdf, "--to", "pcx"}, "Falha ao abrir o PDF: os dados não são um PDF válido"},
    };
    for (const Case& c : cases) {
        const RunResult r = convert(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_TRUE(r.out.isEmpty());
        EXPECT_TRUE(r.err.startsWith("brevindo convert: ")) << r.err.toStdString();
        EXPECT_EQ(r.err.count('\n'), 1) << r.err.toStdString();
        EXPECT_TRUE(QString::fromUtf8(r.err).contains(QString::fromUtf8(c.message))) << r.err.toStdString();
    }
}
