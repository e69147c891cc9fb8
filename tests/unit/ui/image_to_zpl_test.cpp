// The image-to-ZPL page: its logic headless (sizes, methods, errors, copy and save), the
// same text as `brevindo convert --resize` for the same file and size, and the page on the
// real window.
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "conversion/image_to_zpl.h"
#include "label/nearest_resize.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"
#include "ui/app_context.h"
#include "ui/home_controller.h"
#include "ui/image_to_zpl_controller.h"
#include "ui/printer_queue_controller.h"
#include "ui/route_label.h"

#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

// A picture with shapes and grey levels on both sides of the threshold.
QImage picture(int w, int h)
{
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    // A black block, a grey-100 block below the threshold, a grey-200 block above it, and a
    // 3-pixel diagonal line give the resize and the threshold edges to work on. At 800x600 the
    // black block is 266x150, placed at (80,60).
    p.fillRect(QRect(w / 10, h / 10, w / 3, h / 4), Qt::black);
    p.fillRect(QRect(w / 2, h / 2, w / 4, h / 3), QColor(100, 100, 100));
    p.fillRect(QRect(w / 2, h / 8, w / 4, h / 5), QColor(200, 200, 200));
    p.setPen(QPen(Qt::black, 3));
    p.drawLine(0, h - 1, w - 1, 0);
    return img;
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data)
{
    // Writes raw bytes under the given name, so the extension and the content can disagree; the
    // results of open and write are not checked.
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(data);
    return path;
}

QString writeImage(const QTemporaryDir& dir, const QString& name, const QImage& image, const char* format)
{
    const QString path = dir.filePath(name);
    // Takes the format explicitly rather than from the name, so "foto.JPG" still gets JPEG data
    // despite the capital extension.
    image.save(path, format);
    return path;
}

// `brevindo convert` through the command's own driver program.
QByteArray convertCommand(const QStringList& args)
{
    // Runs the command's driver from the test binary directory and returns its standard output
    // byte for byte. A timeout after 120 s or a nonzero exit counts as a test failure and returns
    // empty, which callers assert against.
    QProcess p;
    p.start(testutil::binDir() + "/convert_cli_driver", args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        ADD_FAILURE() << "convert failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    return p.readAllStandardOutput();
}

// Holds one controller and records every errorRaised message and every notice's first argument.
// convert() runs the _convert coroutine to the end and returns its result.
struct Page {
    ImageToZplController controller;
    QStringList errors;
    QStringList notices;
    Page()
    {
        // These connections have no context object; they last as long as the controller, which is
        // a member destroyed with the Page.
        QObject::connect(&controller, &ImageToZplController::errorRaised, [this](const QString& m) { errors << m; });
        QObject::connect(&controller, &ImageToZplController::notice, [this](const QString& m, const QString&) { notices << m; });
    }
    bool convert() { return QCoro::waitFor(controller._convert()); }
};

} // namespace

// The page's text equals the command's for the same file, method and size.
TEST(ImageToZpl, SameTextAsTheConvertCommand)
{
    QTemporaryDir dir;
    const QString png = writeImage(dir, "etiqueta.png", picture(800, 600), "PNG");
    const QString jpg = writeImage(dir, "foto.JPG", picture(333, 517), "JPEG");
    struct Case {
        QString file;
        QString method;
        int width;
        std::optional<int> height; // none: proportions kept
        QString resize;
        QSize expected;
    };
    // For the PNG, 800x600 at width 400 gives 400 * 600 / 800 = 300. When both sizes are given,
    // they are used exactly, regardless of the source's shape.
    const Case cases[] = {
        {png, "ASCII", 400, std::nullopt, "400", {400, 300}},
        {png, "Z64", 400, std::nullopt, "400", {400, 300}},
        {png, "ASCII", 123, 77, "123x77", {123, 77}},
        {jpg, "Z64", 200, std::nullopt, "200", {200, 311}}, // round(200 * 517 / 333) = 311
        {jpg, "ASCII", 1000, 1000, "1000x1000", {1000, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.file + " " + c.method + " " + c.resize).toStdString());
        Page page;
        page.controller.chooseFile(QUrl::fromLocalFile(c.file));
        page.controller.setMethod(c.method);
        page.controller.setWidthText(QString::number(c.width));
        // Keep proportions is on exactly when a case has no height; a height is typed only in the
        // other case.
        page.controller.setKeepProportions(!c.height);
        if (c.height)
            page.controller.setHeightText(QString::number(*c.height));
        ASSERT_TRUE(page.convert()) << page.errors.join('|').toStdString();
        EXPECT_EQ(page.controller.previewImage().size(), c.expected);
        EXPECT_EQ(page.controller.dimensionsText(),
                  QStringLiteral("Dimensões: %1x%2 pixels").arg(c.expected.width()).arg(c.expected.height()));
        // The command gets the matching --resize argument: the width alone ("400") when
        // proportions are kept, or "WxH" when both sizes are given.
        const QByteArray cli = convertCommand({c.file, "--to", "zpl", "--method", c.method, "--resize", c.resize});
        ASSERT_FALSE(cli.isEmpty());
        // The comparison is byte for byte, with the page's text as Latin-1 against the command's
        // stdout.
        EXPECT_TRUE(page.controller.zpl().toLatin1() == cli) << "the page and the command differ";
    }
}

// Nearest neighbour: target pixel x takes source column floor(x * source width / width),
// likewise for rows; nothing is blended.
TEST(ImageToZpl, NearestNeighbourSampling)
{
    // One row of five distinct pixels, values 0..4 in red.
    RgbaImage row(5, 1);
    // Each pixel's red channel holds its column index, so an output pixel's red value tells which
    // source column was sampled.
    for (int x = 0; x < 5; ++x)
        row.at(x, 0)[0] = static_cast<std::uint8_t>(x);
    struct Case {
        int width;
        std::vector<int> columns;
    };
    // For example, width 3 gives floor(x * 5 / 3) = 0, 1, 3, and width 8 at x = 5 gives floor(25 /
    // 8) = 3.
    const Case cases[] = {
        {5, {0, 1, 2, 3, 4}}, {2, {0, 2}}, {3, {0, 1, 3}}, {1, {0}}, {8, {0, 0, 1, 1, 2, 3, 3, 4}}, {10, {0, 0, 1, 1, 2, 2, 3, 3, 4, 4}},
    };
    for (const Case& c : cases) {
        // One source row stretched to 3: floor(y * 1 / 3) is 0 for every y, so each output row
        // repeats source row 0.
        const RgbaImage out = resizeNearest(row, c.width, 3);
        ASSERT_EQ(out.width, c.width);
        ASSERT_EQ(out.height, 3);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < c.width; ++x)
                EXPECT_EQ(out.at(x, y)[0], c.columns[static_cast<std::size_t>(x)]) << c.width << ": " << x << "," << y;
    }
    // Proportional heights round halves away from zero and never reach 0.
    EXPECT_EQ(proportionalHeight(400, 800, 600), 300);
    EXPECT_EQ(proportionalHeight(3, 2, 1), 2);   // 1.5
    EXPECT_EQ(proportionalHeight(10, 1000, 1), 1); // 0.01
    // With a height of 50 given, that height is used as is, not the proportional 300.
    EXPECT_EQ(imagetozpl::targetSize(QSize(800, 600), 400, 50), QSize(400, 50));
    EXPECT_THROW(resizeNearest(row, 0, 1), std::invalid_argument);
}

// The command refuses a pixel size it cannot use, with one line and exit code 2.
TEST(ImageToZpl, ConvertCommandRefusesBadSizes)
{
    QTemporaryDir dir;
    const QString png = writeImage(dir, "etiqueta.png", picture(80, 60), "PNG");
    // The bad inputs are a zero size, a missing height, a non-number, a negative width, a non-ZPL
    // target, a repeated --resize, and an oversized 100000x100000. Each must exit 2 with empty
    // stdout and an error line starting with the command prefix.
    const QStringList bad[] = {
        {png, "--to", "zpl", "--resize", "0"},
        {png, "--to", "zpl", "--resize", "40x"},
        {png, "--to", "zpl", "--resize", "abc"},
        {png, "--to", "zpl", "--resize", "-3x2"},
        {png, "--to", "pcx", "--resize", "40"},
        {png, "--to", "zpl", "--resize", "40", "--resize", "50"},
        {png, "--to", "zpl", "--resize", "100000x100000"},
    };
    for (const QStringList& args : bad) {
        QProcess p;
        p.start(testutil::binDir() + "/convert_cli_driver", args);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardOutput().isEmpty()) << args.join(' ').toStdString();
        EXPECT_TRUE(p.readAllStandardError().startsWith("brevindo convert: ")) << args.join(' ').toStdString();
    }
}

// Each method's form: Z64 with its CRC, ASCII as compressed hex.
TEST(ImageToZpl, MethodsAndPreview)
{
    QTemporaryDir dir;
    // A 4x2 image whose grey values straddle the threshold; the grey values of the coloured pixels
    // are given in the comments beside them.
    QImage grey(4, 2, QImage::Format_RGB32);
    // Grey 127 is black, 128 white, in the preview as on the printer.
    grey.setPixel(0, 0, qRgb(127, 127, 127));
    grey.setPixel(1, 0, qRgb(128, 128, 128));
    grey.setPixel(2, 0, qRgb(0, 0, 0));
    grey.setPixel(3, 0, qRgb(255, 255, 255));
    grey.setPixel(0, 1, qRgb(255, 0, 0)); // grey 76: black
    grey.setPixel(1, 1, qRgb(0, 255, 0)); // grey 150: white
    grey.setPixel(2, 1, qRgb(0, 0, 255)); // grey 29: black
    grey.setPixel(3, 1, qRgb(255, 255, 0)); // grey 226: white
    const QString file = writeImage(dir, "cinza.bmp", grey, "BMP");
    Page page;
    page.controller.chooseFile(QUrl::fromLocalFile(file));
    // Proportions off and a 4x2 target make the conversion 1:1, so each preview pixel matches its
    // source pixel.
    page.controller.setKeepProportions(false);
    page.controller.setWidthText("4");
    page.controller.setHeightText("2");
    ASSERT_TRUE(page.convert());
    const QImage preview = page.controller.previewImage();
    const bool expectedWhite[2][4] = {{false, true, false, true}, {false, true, false, true}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(qGray(preview.pixel(x, y)) == 255, expectedWhite[y][x]) << x << "," << y;
    const QString ascii = page.controller.zpl();
    EXPECT_TRUE(ascii.startsWith("^XA")) << ascii.left(40).toStdString();
    // The default method is ASCII, so its output starts with ^XA and carries no :Z64: block.
    EXPECT_FALSE(ascii.contains(":Z64:"));
    page.controller.setMethod("Z64");
    ASSERT_TRUE(page.convert());
    // Z64 output must contain ":Z64:", base64 data, a colon, four lowercase hex digits for the
    // CRC, then ^FS.
    EXPECT_TRUE(QRegularExpression(":Z64:[A-Za-z0-9+/=]+:[0-9a-f]{4}\\^FS").match(page.controller.zpl()).hasMatch())
        << page.controller.zpl().toStdString();
}

TEST(ImageToZpl, SizeFieldsKeepTheLastWholeNumber)
{
    ImageToZplController c;
    // The defaults before any typing are 200 wide and 150 high.
    EXPECT_EQ(c.targetWidth(), 200);
    EXPECT_EQ(c.targetHeight(), 150);
    // Zero, letters, negatives and empty text keep the last good value. "32a" is refused too, so
    // 320 stays rather than becoming 32. Surrounding spaces are accepted, so " 64 " gives 64.
    const std::pair<const char*, int> typed[] = {{"0", 200}, {"abc", 200}, {"-5", 200}, {"", 200}, {"320", 320}, {"32a", 320}, {" 64 ", 64}};
    for (const auto& [text, width] : typed) {
        c.setWidthText(text);
        c.setHeightText(text);
        EXPECT_EQ(c.targetWidth(), width) << text;
    }
    // The height field got the same texts, so it also ends at 64.
    EXPECT_EQ(c.targetHeight(), 64);
}

// Failures become the error dialog's message; nothing is shown as a result.
TEST(ImageToZpl, ConversionErrors)
{
    QTemporaryDir dir;
    QByteArray webp;
    {
        QBuffer b(&webp);
        b.open(QIODevice::WriteOnly);
        picture(40, 30).save(&b, "WEBP");
    }
    struct Case {
        QString file;
        QString message;
    };
    // The extension is checked before the content. "webp" is named in the message, no extension
    // leaves the name empty after the colon, and a .png or .gif name with bytes it cannot decode
    // gives the decode error instead.
    const Case cases[] = {
        {writeFile(dir, "foto.webp", webp), "Erro na conversão: Formato de imagem não suportado: webp"},
        {writeFile(dir, "sem_extensao", webp), "Erro na conversão: Formato de imagem não suportado: "},
        {writeFile(dir, "quebrada.png", "not an image at all"), "Erro na conversão: Não foi possível decodificar a imagem"},
        {writeFile(dir, "trocada.gif", webp), "Erro na conversão: Não foi possível decodificar a imagem"},
    };
    for (const Case& c : cases) {
        Page page;
        page.controller.chooseFile(QUrl::fromLocalFile(c.file));
        // Each failure returns false, raises exactly one error, leaves no result, and clears the
        // converting flag again.
        EXPECT_FALSE(page.convert());
        ASSERT_EQ(page.errors.size(), 1) << c.file.toStdString();
        EXPECT_EQ(page.errors[0], c.message);
        EXPECT_FALSE(page.controller.hasResult());
        EXPECT_FALSE(page.controller.converting());
    }
    // A file that went away between choosing and converting.
    Page gone;
    // The path is never written, so the file is absent when converting starts; only the error's
    // prefix is fixed.
    gone.controller.chooseFile(QUrl::fromLocalFile(dir.filePath("sumiu.png")));
    EXPECT_FALSE(gone.convert());
    ASSERT_EQ(gone.errors.size(), 1);
    EXPECT_TRUE(gone.errors[0].startsWith("Erro na conversão: ")) << gone.errors[0].toStdString();
    // Nothing chosen: nothing to convert.
    Page none;
    // With no file chosen, convert returns false without raising an error.
    EXPECT_FALSE(none.convert());
    EXPECT_TRUE(none.errors.isEmpty());
}

TEST(ImageToZpl, NewFileDropsTheResultCopyAndSave)
{
    QTemporaryDir dir;
    const QString first = writeImage(dir, "a.png", picture(300, 200), "PNG");
    const QString second = writeImage(dir, "b.png", picture(200, 300), "PNG");
    Page page;
    page.controller.chooseFile(QUrl::fromLocalFile(first));
    ASSERT_TRUE(page.convert());
    EXPECT_EQ(page.controller.fileName(), "a.png");

    // Copy puts the ZPL on the system clipboard and announces it through a notice.
    page.controller.copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), page.controller.zpl());
    EXPECT_EQ(page.notices.last(), "Código ZPL copiado para a área de transferência!");

    const QString target = dir.filePath("saida.zpl");
    // The saved file holds the ZPL as UTF-8, and the notice names the full target path.
    EXPECT_TRUE(QCoro::waitFor(page.controller._saveTo(target)));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), page.controller.zpl().toUtf8());
    EXPECT_EQ(page.notices.last(), "Arquivo salvo: " + target);
    // Saving into a directory that does not exist returns false and raises one error with the save
    // prefix.
    EXPECT_FALSE(QCoro::waitFor(page.controller._saveTo(dir.filePath("nao/existe/saida.zpl"))));
    ASSERT_EQ(page.errors.size(), 1);
    EXPECT_TRUE(page.errors[0].startsWith("Erro ao salvar arquivo: ")) << page.errors[0].toStdString();

    // A new file clears the result and the preview at once. The image itself loads afterwards, so
    // its size is checked only after waiting up to 5 s.
    page.controller.chooseFile(QUrl::fromLocalFile(second));
    EXPECT_FALSE(page.controller.hasResult());
    EXPECT_TRUE(page.controller.previewImage().isNull());
    EXPECT_EQ(page.controller.fileName(), "b.png");
    WAIT_UNTIL(!page.controller.selectedImage().isNull(), 5000);
    EXPECT_EQ(page.controller.selectedImage().size(), QSize(200, 300));
}

namespace {

// Returns the page only while it is visible, so a hidden page reads as null.
QQuickItem* pageItem(QQuickWindow* win)
{
    return screens::visibleItem(win, QStringLiteral("ImageToZplPage"));
}

ImageToZplController* controllerOf(QQuickWindow* win)
{
    QQuickItem* page = pageItem(win);
    // Reads the page's "controller" property; it yields null when the page is not visible.
    return page ? page->property("controller").value<ImageToZplController*>() : nullptr;
}

QObject* dialog(QQuickWindow* win, const QString& name)
{
    // Looks among the window's own children first, then among every descendant of its content
    // item, and returns the first object with that name or null.
    const QList<QObject*> found = win->findChildren<QObject*>(name);
    if (!found.isEmpty())
        return found.first();
    for (QObject* root : win->contentItem()->findChildren<QObject*>())
        if (root->objectName() == name)
            return root;
    return nullptr;
}

} // namespace

TEST(ImageToZplScreen, ChooseConvertCopySaveAndErrors)
{
    // Resets the printer service, so saved printers from earlier tests do not reach this window.
    screens::freshPrinterService();
    QTemporaryDir dir;
    const QString file = writeImage(dir, "etiqueta.png", picture(800, 600), "PNG");

    screens::Frame f(42480, screens::quietQueue());
    QQuickWindow* win = f.window;
    ASSERT_NE(win, nullptr);
    // Waits up to 8 s for any startup toast to leave before the first click.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("toast")) == nullptr, 8000);

    // The header's image button opens the page: nothing chosen, nothing to convert.
    ASSERT_TRUE(screens::click(win, QStringLiteral("imageToZplButton")));
    screens::settle(300);
    ASSERT_NE(pageItem(win), nullptr);
    ImageToZplController* c = controllerOf(win);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("imageToZplTitle")), "🖼️ Conversor de Imagem para ZPL");
    EXPECT_EQ(screens::text(win, QStringLiteral("noImageText")), "Nenhuma imagem selecionada");
    QQuickItem* convertButton = screens::visibleItem(win, QStringLiteral("convertButton"));
    ASSERT_NE(convertButton, nullptr);
    // The convert button stays disabled until a file is chosen.
    EXPECT_FALSE(convertButton->isEnabled()) << "no file chosen";
    EXPECT_EQ(convertButton->property("text").toString(), "Converter para ZPL");
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("zplCard")), nullptr);
    screens::expectLaidOut(win, QStringLiteral("image-to-zpl-empty"));

    // The open dialog; the file chosen there.
    ASSERT_TRUE(screens::click(win, QStringLiteral("selectImageButton")));
    screens::settle(300);
    QObject* open = dialog(win, QStringLiteral("imageOpenDialog"));
    ASSERT_NE(open, nullptr);
    EXPECT_TRUE(open->property("visible").toBool());
    // The operator's choice: the dialog's file, then its accepted signal (the dialog
    // itself is the toolkit's own, not this program's).
    open->setProperty("selectedFile", QUrl::fromLocalFile(file));
    ASSERT_EQ(open->property("selectedFile").toUrl(), QUrl::fromLocalFile(file));
    // Closing and then invoking accepted replays what the dialog does when the operator confirms;
    // the page acts on accepted.
    QMetaObject::invokeMethod(open, "close");
    QMetaObject::invokeMethod(open, "accepted");
    screens::settle(200);
    EXPECT_EQ(screens::text(win, QStringLiteral("selectedFileText")), "Arquivo: etiqueta.png");
    // The chosen image loads afterwards, and the convert button is enabled once it has loaded.
    WAIT_UNTIL(!c->selectedImage().isNull(), 5000);
    EXPECT_TRUE(convertButton->isEnabled());
    screens::expectLaidOut(win, QStringLiteral("image-to-zpl-file-chosen"));

    // Width 400, proportions kept (the height field is off), method Z64, convert.
    QQuickItem* heightField = screens::visibleItem(win, QStringLiteral("heightPixelsField"));
    ASSERT_NE(heightField, nullptr);
    // The height field is disabled while keep proportions is on, which is the default.
    EXPECT_FALSE(heightField->isEnabled());
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("widthPixelsField")));
    // Ctrl+A selects the default "200" so the typed text replaces it. The field refuses the "x",
    // leaving "400".
    QTest::keyClick(win, Qt::Key_A, Qt::ControlModifier);
    for (char ch : std::string("4x00"))
        QTest::keyClick(win, ch);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("widthPixelsField"))->property("text").toString(), "400") << "digits only";
    EXPECT_EQ(c->targetWidth(), 400);
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("methodCombo")));
    screens::settle(300);
    // From the default ASCII, one Down and Return selects Z64.
    QTest::keyClick(win, Qt::Key_Down);
    QTest::keyClick(win, Qt::Key_Return);
    screens::settle(300);
    EXPECT_EQ(c->method(), "Z64");
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("convertButton")));
    WAIT_UNTIL(c->hasResult(), 20000);
    screens::settle(300);
    // 800x600 at width 400 keeps proportions as 400x300.
    EXPECT_EQ(screens::text(win, QStringLiteral("dimensionsText")), "Dimensões: 400x300 pixels");
    EXPECT_EQ(screens::text(win, QStringLiteral("zplCharacterCount")), QString::number(c->zpl().size()) + " caracteres");
    const QByteArray cli = convertCommand({file, "--to", "zpl", "--method", "Z64", "--resize", "400"});
    EXPECT_TRUE(c->zpl().toLatin1() == cli) << "the page and the command differ";
    // Scrolls the processed image into view before the layout check of the converted page.
    screens::scrollTo(win, QStringLiteral("processedImage"));
    screens::expectLaidOut(win, QStringLiteral("image-to-zpl-converted"));

    // Copiar and Salvar.
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("copyZplButton")));
    // The clipboard holds exactly the command's bytes, not just the page's own text.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toLatin1(), cli);
    EXPECT_EQ(screens::snackBar(win), "Código ZPL copiado para a área de transferência!");
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("saveZplButton")));
    screens::settle(300);
    QObject* save = dialog(win, QStringLiteral("zplSaveDialog"));
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->property("visible").toBool());
    EXPECT_EQ(save->property("title").toString(), "Salvar arquivo ZPL");
    // The save dialog proposes converted.zpl as the file name.
    EXPECT_TRUE(save->property("selectedFile").toUrl().toLocalFile().endsWith("/converted.zpl"));
    const QString target = dir.filePath("converted.zpl");
    save->setProperty("selectedFile", QUrl::fromLocalFile(target));
    ASSERT_EQ(save->property("selectedFile").toUrl(), QUrl::fromLocalFile(target));
    QMetaObject::invokeMethod(save, "close");
    QMetaObject::invokeMethod(save, "accepted");
    // The file is written after accepted, so the test waits up to 5 s for it to appear.
    WAIT_UNTIL(QFile::exists(target), 5000);
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll() == cli);

    // Back to the queue page and again: the page kept its state.
    ASSERT_TRUE(screens::click(win, QStringLiteral("imageToZplBackButton")));
    screens::settle(300);
    EXPECT_EQ(pageItem(win), nullptr);
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("PrinterQueuePage")), nullptr);
    ASSERT_TRUE(screens::click(win, QStringLiteral("imageToZplButton")));
    screens::settle(300);
    EXPECT_TRUE(c->hasResult());
    EXPECT_EQ(c->selectedFile(), file);

    // A file of a format the page does not take: the error dialog, then OK closes it.
    QByteArray webp;
    {
        QBuffer b(&webp);
        b.open(QIODevice::WriteOnly);
        picture(40, 30).save(&b, "WEBP");
    }
    // The file is chosen on the controller directly, without the open dialog.
    c->chooseFile(QUrl::fromLocalFile(writeFile(dir, "foto.webp", webp)));
    screens::settle(200);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("zplCard")), nullptr) << "a new file drops the result";
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("convertButton")));
    // The error appears in a popup dialog; the test waits up to 10 s for it to open.
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("imageToZplErrorDialog")), 10000);
    EXPECT_EQ(screens::text(win, QStringLiteral("imageToZplErrorText")), "Erro na conversão: Formato de imagem não suportado: webp");
    screens::expectLaidOut(win, QStringLiteral("image-to-zpl-error"));
    // Pressing OK must close the error popup.
    ASSERT_TRUE(screens::click(win, QStringLiteral("errorOkButton")));
    screens::settle(400);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("imageToZplErrorDialog")));
}
