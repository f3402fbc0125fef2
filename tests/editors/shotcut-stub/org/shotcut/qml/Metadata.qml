// What Shotcut's own Metadata type offers a filter's meta.qml, for loading one outside Shotcut.
import QtQuick 2.0

QtObject {
    enum Type { Filter, Producer, Link }
    property int type
    property string name
    property string keywords
    property string mlt_service
    property string qml
    property string vui
    property string icon
    property bool isHidden
    property bool allowMultiple
    property Keyframes keyframes: Keyframes {}
}
