#pragma once
// Where the QGIS releases the host builds against differ: 3.22 (Debian 12), 3.40 (Debian 13) and
// 3.44 (Debian testing). Code elsewhere in platform/qgis and the plugin writes one form and
// calls these; a new difference belongs here, not in an #if at its call site.

#include <qgsconfig.h>
#include <qgsfeaturerequest.h>
#include <qgsfield.h>
#include <QMetaType>

namespace tolvane::qgis::compat {

// A field's value type. QgsField::type() gives a QVariant::Type up to 3.36 and a QMetaType::Type
// from 3.38 on; Qt 5 numbers both alike, and QMetaType is the one Qt 6 keeps.
inline QMetaType::Type FieldType(const QgsField& field) {
  return static_cast<QMetaType::Type>(field.type());
}

// A request that leaves the shapes out; the flag moved into Qgis::FeatureRequestFlag in 3.36.
inline void LeaveOutGeometry(QgsFeatureRequest& request) {
#if _QGIS_VERSION_INT >= 33600
  request.setFlags(Qgis::FeatureRequestFlag::NoGeometry);
#else
  request.setFlags(QgsFeatureRequest::NoGeometry);
#endif
}

}  // namespace tolvane::qgis::compat
