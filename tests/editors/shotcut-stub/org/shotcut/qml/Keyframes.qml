import QtQuick 2.0

QtObject {
    property bool allowAnimateIn
    property bool allowAnimateOut
    property var simpleProperties: []
    property list<QtObject> parameters
}
