// `brevindo convert` as scripts use it: real files, a real child process, exact bytes.
#include "label/pcx_encoder.h"
#include "label/zpl_gfa.h"
#include "support/test_util.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

struct RunResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

RunResult run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.start(program, args);
    RunResult r;
    if (!p.waitForFinished(60000)) {
        ADD_FAILURE() << "convert did not finish";
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

RunResult convert(const QStringList& args)
{
    return run(testutil::binDir() + "/convert_cli_driver", args);
}

// A black-and-white label-sized picture: a frame, a filled box and a stripe pattern, so
// rows differ, repeat and end in white.
QImage blackAndWhite(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::black);
    p.drawRect(0, 0, w, 4);
    p.drawRect(0, h - 4, w, 4);
    p.drawRect(0, 0, 4, h);
    p.drawRect(w - 4, 0, 4, h);
    p.drawRect(w / 4, h / 4, w / 3, h / 3);
    for (int x = 20; x < w - 20; x += 16)
        p.drawRect(x, h - 60, 8, 40);
    return img;
}

// The packed bits a black-and-white image must produce: 1 for every black pixel.
std::vector<std::uint8_t> expectedBits(const QImage& img)
{
    const int bytesPerRow = (img.width() + 7) / 8;
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(bytesPerRow) * img.height(), 0);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qGray(img.pixel(x, y)) < 128)
                bits[static_cast<std::size_t>(y) * bytesPerRow + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    return bits;
}

// Expands ^GFA ASCII data back to packed rows (repeat letters, "," and ":").
std::vector<std::uint8_t> expandAscii(const QByteArray& data, int bytesPerRow)
{
    std::vector<std::uint8_t> out;
    QByteArray row, previous;
    int count = 0;
    auto endRow = [&] {
        for (int i = 0; i + 1 < row.size(); i += 2)
            out.push_back(static_cast<std::uint8_t>(row.mid(i, 2).toInt(nullptr, 16)));
        previous = row;
        row.clear();
    };
    for (char c : data) {
        if (c >= 'G' && c <= 'Y') {
            count += c - 'G' + 1;
        } else if (c >= 'g' && c <= 'z') {
            count += (c - 'g' + 1) * 20;
        } else if (c == ',') {
            row.append(QByteArray(bytesPerRow * 2 - row.size(), '0'));
            endRow();
        } else if (c == ':') {
            row = previous;
            endRow();
        } else {
            row.append(QByteArray(count ? count : 1, c));
            count = 0;
            while (row.size() >= bytesPerRow * 2) {
                const QByteArray rest = row.mid(bytesPerRow * 2);
                row.truncate(bytesPerRow * 2);
                endRow();
                row = rest;
            }
        }
    }
    return out;
}

QByteArray gfaData(const QByteArray& zpl, int* bytesPerRow)
{
    // ^GFA,total,total,bytesPerRow,data^FS^XZ
    const int at = zpl.indexOf("^GFA,");
    const QByteArray rest = zpl.mid(at + 5);
    const QList<QByteArray> fields = rest.split(',');
    *bytesPerRow = fields.value(2).toInt();
    int dataStart = 0;
    for (int i = 0; i < 3; ++i)
        dataStart = rest.indexOf(',', dataStart) + 1;
    return rest.mid(dataStart).chopped(6);
}

// Writes a GIF through Pillow; empty when Pillow is not installed.
QString gifWithPillow(const QImage& img, const QString& target)
{
    const QString png = target + ".png";
    img.save(png, "PNG");
    const QString python = QFileInfo::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
    const RunResult r = run(python, {"-c", "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).convert('1').save(sys.argv[2])",
                                     png, target});
    return r.exitCode == 0 && QFileInfo::exists(target) ? target : QString();
}

class ConvertCli : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path(const QString& name) const { return dir.filePath(name); }
    QString save(const QImage& img, const QString& name, const char* format, int quality = -1)
    {
        const QString p = path(name);
        EXPECT_TRUE(img.save(p, format, quality)) << name.toStdString();
        return p;
    }
};

} // namespace

TEST_F(ConvertCli, WorkedExampleByteForByte)
{
    QImage white(80, 40, QImage::Format_RGB32);
    white.fill(Qt::white);
    const QString png = save(white, "white.png", "PNG");
    const RunResult r = convert({png, "--to", "zpl", "--label", "10x5", "--offset", "1,0"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "^XA^LH0,0^PW88^LL40^FO8,0^GFA,400,400,10,," + QByteArray(39, ':') + "^FS^XZ");
    EXPECT_TRUE(r.err.isEmpty());
}

TEST_F(ConvertCli, BlackAndWhiteLabelsComeBackDotForDot)
{
    const QImage img = blackAndWhite(799, 400);
    const std::vector<std::uint8_t> bits = expectedBits(img);
    struct Format {
        const char* name;
        const char* file;
    };
    for (const Format f : {Format{"PNG", "bw.png"}, Format{"BMP", "bw.bmp"}, Format{"GIF", "bw.gif"},
                           Format{"WEBP", "bw.webp"}}) {
        // Qt reads GIF but does not write it; Pillow makes the GIF file when present.
        const QString file = QByteArray(f.name) == "GIF" ? gifWithPillow(img, path(f.file)) : save(img, f.file, f.name, 100);
        if (file.isEmpty())
            continue;
        const RunResult ascii = convert({file, "--to", "zpl"});
        ASSERT_EQ(ascii.exitCode, 0) << f.name << ": " << ascii.err.toStdString();
        EXPECT_TRUE(ascii.out.startsWith("^XA^LH0,0^PW799^LL400^FO0,0^GFA,40000,40000,100,")) << f.name;
        int bytesPerRow = 0;
        EXPECT_EQ(expandAscii(gfaData(ascii.out, &bytesPerRow), 100), bits) << f.name;

        const RunResult z64 = convert({file, "--to", "zpl", "--method", "Z64"});
        ASSERT_EQ(z64.exitCode, 0) << f.name << ": " << z64.err.toStdString();
        const QByteArray data = gfaData(z64.out, &bytesPerRow);
        ASSERT_TRUE(data.startsWith(":Z64:")) << f.name;
        const QByteArray b64 = data.mid(5, data.lastIndexOf(':') - 5);
        const QByteArray zlib = QByteArray::fromBase64(b64);
        // qUncompress wants the expected size as a 4-byte big-endian prefix.
        QByteArray sized(4, '\0');
        sized[0] = 0; sized[1] = 0; sized[2] = char((40000 >> 8) & 0xFF); sized[3] = char(40000 & 0xFF);
        const QByteArray raw = qUncompress(sized + zlib);
        EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.end()), bits) << f.name;
    }
    // JPEG is lossy: it must decode and give a label of the right size.
    const RunResult jpeg = convert({save(img, "bw.jpg", "JPEG", 95), "--to", "zpl"});
    EXPECT_EQ(jpeg.exitCode, 0) << jpeg.err.toStdString();
    EXPECT_TRUE(jpeg.out.startsWith("^XA^LH0,0^PW799^LL400^FO0,0^GFA,40000,40000,100,"));
    EXPECT_TRUE(jpeg.out.endsWith("^FS^XZ"));
}

TEST_F(ConvertCli, PcxIsTheImageOverWhite)
{
    // Transparent everywhere except one opaque black square; transparent black must
    // become white because the image is drawn over white first.
    QImage img(40, 20, QImage::Format_ARGB32);
    img.fill(QColor(0, 0, 0, 0));
    for (int y = 5; y < 10; ++y)
        for (int x = 8; x < 16; ++x)
            img.setPixelColor(x, y, Qt::black);
    const RunResult r = convert({save(img, "t.png", "PNG"), "--to", "pcx"});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    RgbaImage expected(40, 20);
    for (int y = 5; y < 10; ++y)
        for (int x = 8; x < 16; ++x) {
            auto* p = expected.at(x, y);
            p[0] = p[1] = p[2] = 0;
        }
    const auto pcx = PcxEncoder::encodePcx1Bpp(expected, true, 128);
    EXPECT_EQ(r.out, QByteArray(reinterpret_cast<const char*>(pcx.data()), static_cast<qsizetype>(pcx.size())));

    QImage clear(30, 10, QImage::Format_ARGB32);
    clear.fill(QColor(0, 0, 0, 0));
    const RunResult allClear = convert({save(clear, "clear.png", "PNG"), "--to", "pcx"});
    const auto white = PcxEncoder::encodePcx1Bpp(RgbaImage(30, 10), true, 128);
    EXPECT_EQ(allClear.out, QByteArray(reinterpret_cast<const char*>(white.data()), static_cast<qsizetype>(white.size())));
}

TEST_F(ConvertCli, PplaJobCarriesThePcxAndTheOffsets)
{
    QImage img(16, 8, QImage::Format_RGB32);
    img.fill(Qt::white);
    const QString png = save(img, "small.png", "PNG");
    const RunResult pcx = convert({png, "--to", "pcx"});
    const RunResult def = convert({png, "--to", "ppla"});
    ASSERT_EQ(def.exitCode, 0) << def.err.toStdString();
    EXPECT_TRUE(def.out.startsWith("\x02n\r\n\x02M0400\r\n\x02O0026\r\n\x02V0\r\n\x02" "f799\r\n\x01" "D\r\n\x02ICPgfx0\r\n" + pcx.out
                                   + "\x02L\r\nD11\r\nA2\r\n1Y11000000008gfx0\r\n"));
    EXPECT_TRUE(def.out.endsWith("Q0001\r\n\x02" "E\r\n\x02xCGgfx0\r\n\x02Q\r\n"));

    const RunResult moved = convert({png, "--to", "ppla", "--label", "60x30", "--offset", "3,0"});
    ASSERT_EQ(moved.exitCode, 0) << moved.err.toStdString();
    EXPECT_TRUE(moved.out.contains("\x02M0240\r\n"));
    EXPECT_TRUE(moved.out.contains("\x02" "f480\r\n"));
    EXPECT_TRUE(moved.out.contains("\r\n1Y11000000248gfx0\r\n"));
}

TEST_F(ConvertCli, OutputFileEqualsStandardOutput)
{
    const QString png = save(blackAndWhite(200, 100), "o.png", "PNG");
    const RunResult toStdout = convert({png, "--to=zpl", "--label=25x12.5", "--offset=-1,2"});
    ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err.toStdString();
    const QString out = path("label.zpl");
    const RunResult toFile = convert({png, "--to", "zpl", "--label", "25x12,5", "--offset", "-1,2", "-o", out});
    ASSERT_EQ(toFile.exitCode, 0) << toFile.err.toStdString();
    EXPECT_TRUE(toFile.out.isEmpty());
    EXPECT_EQ(testutil::readFile(out), toStdout.out);
    EXPECT_TRUE(toStdout.out.contains("^FO-8,16"));
}

TEST_F(ConvertCli, ErrorsAreOneLineAndExitTwo)
{
    const QString png = save(blackAndWhite(40, 20), "e.png", "PNG");
    QFile text(path("notes.png"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("this is not an image\n");
    text.close();
    const QString out = path("never.zpl");
    struct Case {
        QStringList args;
        const char* mention; // a word the message must contain
    };
    const std::vector<Case> cases = {
        {{}, "arquivo"},
        {{path("missing.png"), "--to", "zpl", "-o", out}, "missing.png"},
        {{text.fileName(), "--to", "zpl", "-o", out}, "formato"},
        {{png, "-o", out}, "--to"},
        {{png, "--to", "epl", "-o", out}, "epl"},
        {{png, "--to", "zpl", "--method", "ascii", "-o", out}, "Method 'ascii' is not supported (Z64, ASCII)"},
        {{png, "--to", "zpl", "--label", "0x50", "-o", out}, "0x50"},
        {{png, "--to", "zpl", "--label", "abc", "-o", out}, "abc"},
        {{png, "--to", "zpl", "--offset", "1", "-o", out}, "deslocamento"},
        {{png, "--to", "zpl", "--offset", "nan,0", "-o", out}, "deslocamento"},
        {{png, "--to", "zpl", "--dpi", "300", "-o", out}, "--dpi"},
        {{png, "--to"}, "--to"},
        {{png, png, "--to", "zpl", "-o", out}, "entrada"},
        {{png, "--to", "pcx", "--method", "Z64", "-o", out}, "--method"},
        {{png, "--to", "zpl", "--to", "pcx", "-o", out}, "--to"},
        {{png, "--to", "zpl", "-o", path("no/such/folder/x.zpl")}, "x.zpl"},
    };
    for (const auto& c : cases) {
        const RunResult r = convert(c.args);
        const std::string shown = c.args.join(' ').toStdString();
        EXPECT_EQ(r.exitCode, 2) << shown;
        EXPECT_TRUE(r.out.isEmpty()) << shown;
        EXPECT_EQ(r.err.count('\n'), 1) << shown << ": " << r.err.toStdString();
        EXPECT_TRUE(r.err.endsWith('\n')) << shown;
        EXPECT_TRUE(r.err.contains(c.mention)) << shown << ": " << r.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(out)) << shown;
    }
}

TEST_F(ConvertCli, RealProgramRunsTheCommand)
{
    const QString program = testutil::binDir() + "/brevindo";
    if (!QFileInfo::exists(program))
        GTEST_SKIP() << "brevindo is not built in this tree";
    QImage white(80, 40, QImage::Format_RGB32);
    white.fill(Qt::white);
    const QString png = save(white, "white.png", "PNG");
    const RunResult r = run(program, {"convert", png, "--to", "zpl", "--label", "10x5", "--offset", "1,0"});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, "^XA^LH0,0^PW88^LL40^FO8,0^GFA,400,400,10,," + QByteArray(39, ':') + "^FS^XZ");
    const RunResult bad = run(program, {"convert", png, "--to", "epl"});
    EXPECT_EQ(bad.exitCode, 2);
}
