import QtQuick
import Brevindo

// The page the home screen shows: the default printer and its connection.
Item {
    id: page
    objectName: "PrinterQueuePage"
}
