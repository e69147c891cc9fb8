import QtQuick
import Brevindo

// The image-to-ZPL page, kept alive out of sight in the home screen's stack.
Item {
    id: page
    objectName: "ImageToZplPage"
}
