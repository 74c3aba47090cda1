// Host interfaces of the data side: tables, fields, rows, cursors, selection sets, object sets and
// relationship classes. Positions count from 0; counts and positions are 32-bit.
#pragma once

#include <cstdint>
#include <string>

#include "host/ref.h"
#include "host/value.h"

namespace host {

class ISelectionSet;

enum class FieldType { kObjectId, kInteger, kDouble, kString, kDate, kGeometry, kOther };

class IField : public virtual Object {
 public:
  virtual std::string Name() const = 0;
  virtual std::string AliasName() const = 0;
  virtual FieldType Type() const = 0;
};

class IFields : public virtual Object {
 public:
  virtual int32_t FieldCount() const = 0;
  virtual Ref<IField> Field(int32_t index) const = 0;
  // Position of the field of that name, ignoring letter case; -1 when absent.
  virtual int32_t FindField(const std::string& name) const = 0;
};

class IDataset : public virtual Object {
 public:
  virtual std::string Name() const = 0;
};

// A table seen as a class of objects: what relationship classes join.
class IObjectClass : public virtual Object {};

class ITable : public virtual IObjectClass {
 public:
  virtual Ref<IFields> Fields() const = 0;
  virtual std::string OIDFieldName() const = 0;
  virtual int32_t RowCount() const = 0;
  // A new selection set on the table. filter and workspace must be empty; type 3 is the normal
  // kind and option 3 starts empty; other codes are invalid arguments (Error 5).
  virtual Ref<ISelectionSet> Select(const Ref<Object>& filter, int32_t type, int32_t option,
                                    const Ref<Object>& workspace) = 0;
};

// A table with a shape field.
class IFeatureClass : public virtual ITable {};

class IRow : public virtual Object {
 public:
  virtual Ref<IFields> Fields() const = 0;
  virtual Value GetValue(int32_t index) const = 0;
  virtual int32_t OID() const = 0;
  virtual Ref<ITable> Table() const = 0;
};

class ICursor : public virtual Object {
 public:
  // The next row; empty at the end.
  virtual Ref<IRow> NextRow() = 0;
};

class ISelectionSet : public virtual Object {
 public:
  // A cursor over the selected rows; filter must be empty.
  virtual Ref<ICursor> Search(const Ref<Object>& filter, bool recycling) = 0;
  virtual void Add(int32_t oid) = 0;
  virtual int32_t Count() const = 0;
  virtual Ref<ITable> Target() const = 0;
};

// An ordered set of objects with an enumeration position.
class ISet : public virtual Object {
 public:
  virtual void Add(const Ref<Object>& item) = 0;
  virtual void Reset() = 0;
  virtual int32_t Count() const = 0;
  // The next object of the enumeration; empty at the end.
  virtual Ref<Object> Next() = 0;
  // The next object as a row (Error 13 when it is none); empty at the end. A set of rows may
  // answer without a type test per member.
  virtual Ref<IRow> NextRow() { return As<IRow>(Next()); }
};

enum class Cardinality { kOneToOne = 1, kOneToMany = 2, kManyToMany = 3 };

class IRelationshipClass : public virtual Object {
 public:
  virtual Ref<IObjectClass> OriginClass() const = 0;
  virtual Ref<IObjectClass> DestinationClass() const = 0;
  virtual Cardinality GetCardinality() const = 0;
  // Rows of either end in, the related rows of the other end out: each once, ascending by object
  // identifier. Null or unmatched keys relate to nothing.
  virtual Ref<ISet> GetObjectsRelatedToObjectSet(const Ref<ISet>& objects) = 0;
};

class IEnumRelationshipClass : public virtual Object {
 public:
  // The next relationship class; empty at the end.
  virtual Ref<IRelationshipClass> Next() = 0;
  virtual void Reset() = 0;
};

}  // namespace host
