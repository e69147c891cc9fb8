// PDFs are rendered in worker processes: documents that hang the renderer or eat memory
// fail their own request within the deadline, the worker is replaced, and the next PDF
// converts as usual.

#include "conversion_test_support.h"

#include "conversion/api_service.h"
#include "conversion/pdf_worker_pool.h"
#include "logging/error_logger.h"
#include "settings/settings_store.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPainter>
#include <QTimer>

#include <gtest/gtest.h>

using namespace convtest;
using namespace std::chrono_literals;

namespace {

QString errorLogText()
{
    ErrorLogger::flush();
    QFile file(ErrorLogger::currentFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QByteArray labelPdf()
{
    return writePdf(QSizeF(144, 72), 1, [](QPainter& painter, int) { painter.fillRect(QRectF(10, 0, 10, 72), Qt::black); });
}

template <typename T>
std::string errorOf(std::variant<T, std::string> result)
{
    if (auto* text = std::get_if<std::string>(&result))
        return *text;
    return "(no error)";
}

class PdfWorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::instance().clear();
        saved = PdfWorkerPool::instance().settings();
    }
    void TearDown() override
    {
        PdfWorkerPool::instance().restart();
        PdfWorkerPool::instance().configure(saved);
    }
    void configure(std::chrono::milliseconds deadline, std::uint64_t memoryMb)
    {
        PdfWorkerSettings s = saved;
        s.requestDeadline = deadline;
        s.memoryBytes = memoryMb * 1024 * 1024;
        PdfWorkerPool::instance().configure(s);
    }
    PdfWorkerSettings saved;
    ApiService api;
};

} // namespace

TEST_F(PdfWorkerTest, HostileDocumentsFailWithinTheDeadlineAndTheWorkerIsReplaced)
{
    struct Case {
        const char* name;
        QByteArray pdf;
        std::chrono::milliseconds deadline;
        std::uint64_t memoryMb;
        const char* logged; // why the worker was replaced, in the error log
    };
    const Case cases[] = {
        // Loops in the renderer for good: only the deadline ends it.
        {"page tree containing itself", selfContainingPageTreePdf(), 2000ms, 1024, "tempo limite de 2000 ms excedido"},
        // Grows without bound: a tight address-space limit ends the worker first.
        {"forms nested 10 wide, 8 deep", nestedFormsPdf(10, 8), 60000ms, 256, "processo encerrado"},
        // With room to grow, the deadline ends it.
        {"forms nested, roomy worker", nestedFormsPdf(10, 8), 2000ms, 1024, "tempo limite de 2000 ms excedido"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.deadline, c.memoryMb);
        const int started = PdfWorkerPool::instance().startedCount();
        QElapsedTimer timer;
        timer.start();
        EXPECT_EQ(errorOf(outcome(api.convertPdfToPcxFirstPageWithPng(c.pdf, 128, 203.0))), "O PDF não pôde ser processado");
        // A hung worker would hold the request for good; the bound is loose on purpose.
        EXPECT_LT(timer.elapsed(), 30000);
        // The ZPL route's blank label is for broken documents; a renderer that hangs or
        // dies fails the request instead.
        EXPECT_EQ(errorOf(outcome(api.convertPdfToBmpMonochrome(c.pdf))), "O PDF não pôde ser processado");
        EXPECT_TRUE(errorLogText().contains(QString::fromUtf8(c.logged)));

        // A fresh worker takes the next document (with a deadline that a loaded test
        // machine cannot miss: this checks the pool, not the renderer's speed).
        configure(60000ms, 1024);
        const auto page = outcome(api.convertPdfToPcxFirstPageWithPng(labelPdf(), 128, 203.0));
        ASSERT_TRUE(std::holds_alternative<PdfPageResult>(page)) << errorOf(page);
        EXPECT_EQ(decodePcx(std::get<PdfPageResult>(page).pcx)->width, 406);
        EXPECT_GT(PdfWorkerPool::instance().startedCount(), started);
    }
}

TEST_F(PdfWorkerTest, WorkersAreReusedAcrossDocuments)
{
    configure(10000ms, 1024);
    // Warm one up, then several documents one after another need no new process.
    ASSERT_TRUE(std::holds_alternative<QByteArray>(outcome(api.convertPdfToBmpMonochrome(labelPdf()))));
    const int started = PdfWorkerPool::instance().startedCount();
    for (int i = 0; i < 4; ++i) {
        const auto pages = outcome(api.convertPdfToPcxAllPagesWithPng(labelPdf(), 128, 203.0));
        ASSERT_TRUE(std::holds_alternative<QList<PdfPageResult>>(pages)) << errorOf(pages);
    }
    EXPECT_EQ(PdfWorkerPool::instance().startedCount(), started);
}

TEST_F(PdfWorkerTest, ShutdownEndsAConversionInFlightAtOnce)
{
    // A deadline far away: only the shutdown can end this request soon.
    configure(120000ms, 1024);
    QTimer::singleShot(1000, [] { PdfWorkerPool::instance().shutdown(); });
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(errorOf(outcome(api.convertPdfToPcxFirstPageWithPng(selfContainingPageTreePdf(), 128, 203.0))),
              "O PDF não pôde ser processado");
    EXPECT_LT(timer.elapsed(), 60000);
    // And no new work is taken after it.
    EXPECT_EQ(errorOf(outcome(api.convertPdfToPcxFirstPageWithPng(labelPdf(), 128, 203.0))), "O PDF não pôde ser processado");
}
