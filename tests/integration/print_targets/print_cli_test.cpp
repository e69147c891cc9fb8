// `brevindo print` as a separate process against two printer simulators (ZPL and PPLA): each
// kind of file converted or sent unchanged, the printer chosen by address or name, and a
// clear Portuguese line with exit code 1 for each failure.
#include "integration/printing/printer_simulator.h"

#include "support/agent_process.h"
#include "support/test_util.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using printingtest::PrinterSimulator;
using testutil::CommandResult;

namespace {

QByteArray imageFile(const char* format)
{
    QImage image(400, 200, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(20, 20, 200, 80, Qt::black);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray twoPagePdf()
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QSizeF(100, 50), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(203);
    QPainter painter(&writer);
    painter.fillRect(QRect(40, 40, 300, 80), Qt::black);
    writer.newPage();
    painter.fillRect(QRect(40, 40, 100, 200), Qt::black);
    painter.end();
    return pdf;
}

class PrintCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_appData.isValid());
        ASSERT_TRUE(m_zpl.start());
        ASSERT_TRUE(m_ppla.start());
        ASSERT_EQ(printers({"add-network", "127.0.0.1", QString::number(m_zpl.port()), "--name", "Expedição", "--brand", "Zebra", "--model", "ZT230"}).exitCode, 0);
        ASSERT_EQ(printers({"add-network", "127.0.0.1", QString::number(m_ppla.port()), "--name", "Balcão", "--brand", "Argox", "--model", "OS-214 Plus"}).exitCode, 0);
        ASSERT_EQ(printers({"set-default", m_zpl.address()}).exitCode, 0);
    }
    CommandResult printers(const QStringList& args) { return testutil::runBrevindo(QStringList{"printers"} + args, m_appData.path()); }
    CommandResult print(const QStringList& args) { return testutil::runBrevindo(QStringList{"print"} + args, m_appData.path()); }
    QString file(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_files.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    QTemporaryDir m_appData;
    QTemporaryDir m_files;
    PrinterSimulator m_zpl;
    PrinterSimulator m_ppla;
};

TEST_F(PrintCommandTest, EachKindOfFileReachesThePrinterInItsLanguage)
{
    const QByteArray zpl = "^XA^FO50,50^A0N,40,40^FDPedido 123^FS^XZ\r\n";
    const struct {
        QStringList args;
        PrinterSimulator* printer;
        int jobs;
        QByteArray start; // every job begins so
    } cases[] = {
        {{file("etiqueta.png", imageFile("PNG"))}, &m_zpl, 1, "^XA"},
        {{file("etiqueta.bmp", imageFile("BMP")), "--printer", "balcão"}, &m_ppla, 1, "\x02n"},
        {{file("etiqueta.webp", imageFile("WEBP")), "--printer", m_ppla.address(), "--label", "60x40"}, &m_ppla, 1, "\x02n"},
        {{file("duas.pdf", twoPagePdf())}, &m_zpl, 2, "^XA"},
        {{file("duas-ppla.pdf", twoPagePdf()), "--printer", "Balcão"}, &m_ppla, 2, "\x02n"},
        {{file("pedido.zpl", zpl), "--copies", "2"}, &m_zpl, 2, zpl},
        {{file("pedido.dat", zpl), "--raw"}, &m_zpl, 1, zpl},
    };
    for (const auto& c : cases) {
        const qsizetype before = c.printer->jobs().size();
        const qsizetype otherBefore = (c.printer == &m_zpl ? m_ppla : m_zpl).jobs().size();
        const CommandResult r = print(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args.join(' ').toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.startsWith(QStringLiteral("Impresso em "))) << r.out.toStdString();
        ASSERT_TRUE(c.printer->waitForJobs(int(before) + c.jobs)) << c.args.join(' ').toStdString();
        const QList<QByteArray> jobs = c.printer->jobs().mid(before);
        ASSERT_EQ(jobs.size(), c.jobs) << c.args.join(' ').toStdString();
        for (const QByteArray& job : jobs)
            EXPECT_TRUE(job.startsWith(c.start)) << c.args.join(' ').toStdString() << " " << job.left(20).toStdString();
        EXPECT_EQ((c.printer == &m_zpl ? m_ppla : m_zpl).jobs().size(), otherBefore) << "the other printer got nothing";
    }
    // Printer code goes out byte for byte.
    EXPECT_EQ(m_zpl.jobs().last(), zpl);
    // The two pages of a PDF are two different labels.
    const QList<QByteArray> all = m_zpl.jobs();
    EXPECT_NE(all[1], all[2]);
}

TEST_F(PrintCommandTest, FailuresExitWithOneAndSayWhy)
{
    const QByteArray zpl = "^XA^FDx^FS^XZ";
    const QString stopped = m_ppla.address();
    const struct {
        QStringList args;
        QString message;
    } cases[] = {
        {{file("a.zpl", zpl), "--printer", "Cozinha"}, "Nenhuma impressora salva com o endereço ou nome \"Cozinha\""},
        {{file("b.zpl", zpl), "--printer", "Balcão"}, "os dados do arquivo são ZPL, mas a impressora \"Balcão\" usa PPLA"},
        {{file("c.zpl", zpl + "^XA^NS,,10.0.0.5^XZ")}, "o arquivo contém ^NS"},
        {{file("d.png", "não é imagem")}, "não foi possível converter"},
        {{m_files.filePath("nao-existe.png")}, "não foi possível ler"},
        {{file("e.zpl", zpl), "--copies", "0"}, "número de cópias inválido"},
        {{}, "informe o arquivo a imprimir"},
    };
    for (const auto& c : cases) {
        const CommandResult r = print(c.args);
        EXPECT_EQ(r.exitCode, 1) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(c.message)) << c.args.join(' ').toStdString() << " -> " << r.err.toStdString();
    }
    m_ppla.stop();
    const CommandResult r = print({file("f.prn", "\x02n\r\n\x02L\r\nE\r\n"), "--printer", stopped});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QStringLiteral("Falha ao enviar a página 1 de 1 para Balcão (") + stopped)) << r.err.toStdString();
    EXPECT_TRUE(m_zpl.jobs().isEmpty());
}

} // namespace
