#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

// Logic of the image-to-ZPL page (`ImageToZplPage`): an image file chosen by the operator
// is resized (nearest neighbour) to a pixel size, encoded as a ZPL label on a worker, and
// shown in black and white; the text can be copied or saved. It prints nothing. The
// conversion is the one `brevindo convert --to zpl --resize` does, so both give the same
// text for the same file and size.
class ImageToZplController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString selectedFile READ selectedFile NOTIFY fileChanged)
    // The chosen file's name, for the "Arquivo: " line.
    Q_PROPERTY(QString fileName READ fileName NOTIFY fileChanged)
    // A picture of the chosen file to show (null while loading or when it cannot be shown).
    Q_PROPERTY(QImage selectedImage READ selectedImage NOTIFY fileChanged)
    Q_PROPERTY(QString zpl READ zpl NOTIFY resultChanged)
    Q_PROPERTY(bool hasResult READ hasResult NOTIFY resultChanged)
    Q_PROPERTY(QImage previewImage READ previewImage NOTIFY resultChanged)
    Q_PROPERTY(QString dimensionsText READ dimensionsText NOTIFY resultChanged)
    Q_PROPERTY(bool converting READ converting NOTIFY convertingChanged)
    // "ASCII" or "Z64".
    Q_PROPERTY(QString method READ method WRITE setMethod NOTIFY settingsChanged)
    Q_PROPERTY(int targetWidth READ targetWidth NOTIFY settingsChanged)
    Q_PROPERTY(int targetHeight READ targetHeight NOTIFY settingsChanged)
    Q_PROPERTY(bool keepProportions READ keepProportions WRITE setKeepProportions NOTIFY settingsChanged)
public:
    explicit ImageToZplController(QObject* parent = nullptr);
    ~ImageToZplController() override;

    // A file chosen in the open dialog (a local file URL or a path): kept, the previous
    // result dropped, its picture loaded for display.
    Q_INVOKABLE void chooseFile(const QUrl& file);
    // The size fields: a whole number above 0 becomes the target, anything else is ignored.
    Q_INVOKABLE void setWidthText(const QString& text);
    Q_INVOKABLE void setHeightText(const QString& text);
    Q_INVOKABLE void convert();
    Q_INVOKABLE void copy();
    // Writes the text (UTF-8) to the file chosen in the save dialog.
    Q_INVOKABLE void saveTo(const QUrl& file);
    // What the save dialog proposes: "converted.zpl" in the documents folder.
    Q_INVOKABLE QUrl suggestedSaveFile() const;

    QString selectedFile() const { return m_file; }
    QString fileName() const;
    QImage selectedImage() const { return m_selectedImage; }
    QString zpl() const { return m_zpl; }
    bool hasResult() const { return !m_zpl.isEmpty(); }
    QImage previewImage() const { return m_preview; }
    QString dimensionsText() const;
    bool converting() const { return m_converting; }
    QString method() const { return m_method; }
    int targetWidth() const { return m_width; }
    int targetHeight() const { return m_height; }
    bool keepProportions() const { return m_keepProportions; }
    void setMethod(const QString& method);
    void setKeepProportions(bool keep);

    // Awaitable forms; true when they did their work.
    QCoro::Task<bool> _convert();
    QCoro::Task<bool> _saveTo(QString path);
    QCoro::Task<void> _loadSelectedImage(QString path, quint64 generation);

signals:
    void fileChanged();
    void resultChanged();
    void convertingChanged();
    void settingsChanged();
    // The error dialog ("Erro").
    void errorRaised(const QString& message);
    // A short message at the bottom of the window ("success": green).
    void notice(const QString& text, const QString& tone);

private:
    QString m_file;
    QImage m_selectedImage;
    quint64 m_generation = 0;
    QString m_zpl;
    QImage m_preview;
    bool m_converting = false;
    QString m_method = QStringLiteral("ASCII");
    int m_width = 200;
    int m_height = 150;
    bool m_keepProportions = true;
};
