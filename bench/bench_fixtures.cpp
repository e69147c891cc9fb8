// Writes the benchmark inputs: label_799x400.png, label_1598x800.png and label.pdf.
//   bench_fixtures DIR
#include "label_drawing.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "uso: bench_fixtures PASTA\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    const QList<QPair<QString, QByteArray>> files{
        {QStringLiteral("label_799x400.png"), benchlabel::png(799)},
        {QStringLiteral("label_1598x800.png"), benchlabel::png(1598)},
        {QStringLiteral("label.pdf"), benchlabel::pdf()},
    };
    for (const auto& [name, bytes] : files) {
        QFile f(dir.filePath(name));
        if (bytes.isEmpty() || !f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "bench_fixtures: não foi possível gravar %s\n", qPrintable(f.fileName()));
            return 1;
        }
    }
    return 0;
}
