import QtQuick

Item { noSuchProperty: 1 }
