#pragma once

#include <QByteArray>

#include <optional>

// The label a job draws (see label/label_preview.h) as a PNG file: one pixel per dot,
// black on white. Nothing when the job holds no image the preview can read.
std::optional<QByteArray> previewPng(const QByteArray& job);
