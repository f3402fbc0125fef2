// Loads a Shotcut filter package outside Shotcut (under qmlscene, with Shotcut's modules and
// the stubs on the import path):
// meta.qml, then ui.qml with a filter that records what the panel sets, as on a filter
// first applied, then moves each slider to the end of its range and each list to its
// last choice. Prints one line "RESULT {json}"; exit status 1 when a file does not load.
import QtQuick 2.12

Item {
    id: root
    width: 500
    height: 700

    // Shotcut's objects, as far as a filter's panel uses them.
    property var filter: ({
        'isNew': true, 'animateIn': 0, 'animateOut': 0, 'duration': 100, 'in': 0, 'values': {}, 'presets': [],
        'set': function(name, value, position) { this.values[name] = value },
        'get': function(name) { return this.values[name] === undefined ? '' : String(this.values[name]) },
        'getDouble': function(name, position) { return Number(this.values[name] === undefined ? 0 : this.values[name]) },
        'resetProperty': function(name) { delete this.values[name] },
        'keyframeCount': function(name) { return -1 },
        'clearSimpleAnimation': function(name) {},
        'savePreset': function(parameters, name) {},
        'loadPresets': function() {},
        'blockSignals': function(block) {}
    })
    property var producer: ({'position': 0, 'in': 0})
    property var application: ({'dialogModality': 0, 'OS': 'Linux', 'showStatusMessage': function(text) {}})
    property var profile: ({'width': 320, 'height': 240})
    property var metadata: null
    // The package's folder, set by the file that loads this one.
    property string packageDir

    // Quits once the event loop runs: an exit asked for before it starts is lost.
    Timer {
        id: quit
        property int code: 0
        running: true
        interval: 0
        onTriggered: Qt.exit(code)
    }

    Loader {
        id: ui
        anchors.fill: parent
    }

    // Every control of the panel, depth first.
    function controls(item, found) {
        for (var i = 0; i < item.children.length; ++i) {
            var child = item.children[i];
            if (child.maximumValue !== undefined && child.decimals !== undefined) found.push(child);
            else if (child.model !== undefined && child.currentIndex !== undefined) found.push(child);
            else controls(child, found);
        }
        return found;
    }

    Component.onCompleted: {
        var meta = Qt.createComponent(Qt.resolvedUrl(packageDir + '/meta.qml'));
        if (meta.status !== Component.Ready) {
            console.log('meta.qml: ' + meta.errorString());
            quit.code = 1;
            return;
        }
        metadata = meta.createObject(root);
        ui.source = Qt.resolvedUrl(packageDir + '/' + metadata.qml);
        if (ui.status !== Loader.Ready) {
            console.log('ui.qml did not load');
            quit.code = 1;
            return;
        }
        var keyframed = [];
        for (var i = 0; i < metadata.keyframes.parameters.length; ++i)
            keyframed.push(metadata.keyframes.parameters[i].property);
        var defaults = JSON.parse(JSON.stringify(filter.values));
        var found = controls(ui.item, []);
        for (var c = 0; c < found.length; ++c) {
            if (found[c].maximumValue !== undefined) found[c].value = found[c].maximumValue;
            else {
                found[c].currentIndex = found[c].count - 1;
                found[c].activated(found[c].count - 1);
            }
        }
        console.log('RESULT ' + JSON.stringify({service: metadata.mlt_service, keyframed: keyframed,
            defaults: defaults, atTheEnds: filter.values, controls: found.length}));
    }
}
