// Index copies as Go indexers write them: each document of a BSON file read
// with the MongoDB Go driver and written without its _id (the index keeps
// that apart), in one of four ways:
//
//	ext-relaxed     bson.MarshalExtJSON(doc, false, false)
//	ext-canonical   bson.MarshalExtJSON(doc, true, false)
//	json            encoding/json over the driver's decoded bson.M
//	json-omitempty  encoding/json over a struct of the document's fields,
//	                its texts, lists and documents tagged omitempty, as an
//	                indexer's typed struct is
//
// Usage: serialize MODE IN.bson OUT. OUT gets one line per document: its
// id's hex, a tab, and the copy's JSON (or "!" and why it could not be
// written).
package main

import (
	"encoding/binary"
	"encoding/json"
	"fmt"
	"os"
	"reflect"
	"strings"

	"go.mongodb.org/mongo-driver/bson"
	"go.mongodb.org/mongo-driver/bson/bsonrw"
	"go.mongodb.org/mongo-driver/bson/bsontype"
)

// withoutID is the document's bytes without its _id, and the id as text.
func withoutID(raw bson.Raw) (bson.Raw, string, error) {
	elems, err := raw.Elements()
	if err != nil {
		return nil, "", err
	}
	id := ""
	doc := bson.D{}
	for _, e := range elems {
		if e.Key() == "_id" {
			if oid, ok := e.Value().ObjectIDOK(); ok {
				id = oid.Hex()
			} else {
				id = e.Value().String()
			}
			continue
		}
		doc = append(doc, bson.E{Key: e.Key(), Value: e.Value()})
	}
	out, err := bson.Marshal(doc)
	return out, id, err
}

// typedStruct makes a struct type with a field for each of the document's,
// typed by its BSON kind.
func typedStruct(raw bson.Raw) (reflect.Type, error) {
	elems, err := raw.Elements()
	if err != nil {
		return nil, err
	}
	var fields []reflect.StructField
	for i, e := range elems {
		t := reflect.TypeOf((*interface{})(nil)).Elem()
		omit := ""
		switch e.Value().Type {
		case bsontype.String:
			t, omit = reflect.TypeOf(""), ",omitempty"
		case bsontype.Array:
			t, omit = reflect.TypeOf([]interface{}{}), ",omitempty"
		case bsontype.EmbeddedDocument:
			t, omit = reflect.TypeOf(map[string]interface{}{}), ",omitempty"
		}
		fields = append(fields, reflect.StructField{
			Name: fmt.Sprintf("F%d", i),
			Type: t,
			Tag:  reflect.StructTag(fmt.Sprintf(`json:"%s%s" bson:"%s"`, e.Key(), omit, e.Key())),
		})
	}
	return reflect.StructOf(fields), nil
}

func serialize(mode string, raw bson.Raw) ([]byte, error) {
	switch mode {
	case "ext-relaxed":
		return bson.MarshalExtJSON(raw, false, false)
	case "ext-canonical":
		return bson.MarshalExtJSON(raw, true, false)
	case "json":
		var m bson.M
		if err := bson.Unmarshal(raw, &m); err != nil {
			return nil, err
		}
		return json.Marshal(m)
	case "json-omitempty":
		t, err := typedStruct(raw)
		if err != nil {
			return nil, err
		}
		v := reflect.New(t)
		dec, err := bson.NewDecoder(bsonrw.NewBSONDocumentReader(raw))
		if err != nil {
			return nil, err
		}
		// Documents inside the struct's lists and documents decode as maps,
		// which encoding/json writes as objects (bson.D would be a list of
		// keys and values).
		dec.DefaultDocumentM()
		if err := dec.Decode(v.Interface()); err != nil {
			return nil, err
		}
		return json.Marshal(v.Interface())
	}
	return nil, fmt.Errorf("unknown mode %q", mode)
}

func main() {
	if len(os.Args) != 4 {
		fmt.Fprintln(os.Stderr, "usage: serialize ext-relaxed|ext-canonical|json|json-omitempty IN OUT")
		os.Exit(2)
	}
	mode := os.Args[1]
	data, err := os.ReadFile(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var out strings.Builder
	for len(data) >= 4 {
		n := int(binary.LittleEndian.Uint32(data))
		if n < 5 || n > len(data) {
			fmt.Fprintln(os.Stderr, "a document's length runs past the file")
			os.Exit(1)
		}
		doc, id, err := withoutID(bson.Raw(data[:n]))
		data = data[n:]
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		copy, err := serialize(mode, doc)
		if err != nil {
			out.WriteString(id + "\t!" + strings.Join(strings.Fields(err.Error()), " ") + "\n")
			continue
		}
		out.WriteString(id + "\t" + string(copy) + "\n")
	}
	if err := os.WriteFile(os.Args[3], []byte(out.String()), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
