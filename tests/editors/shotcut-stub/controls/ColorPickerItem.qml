// Shotcut registers this type of its Controls module in C++; a stand-in for loading panels outside it.
import QtQuick 2.0

QtObject {
    signal colorPicked(color color)
    signal cancelled()
    function pickColor() {}
}
