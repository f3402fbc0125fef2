// Shotcut registers this type of its Controls module in C++; a stand-in for loading panels outside it.
import QtQuick 2.0
QtObject {
    property bool readOnly
    signal undoTriggered()
    signal cutTriggered()
    signal copyTriggered()
    signal pasteTriggered()
    signal deleteTriggered()
    signal clearTriggered()
    signal selectAllTriggered()
    function popup() {}
}
