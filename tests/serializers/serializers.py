"""Index copies as Python indexers write them, and the documents they copy.

Every copy comes from a real library over documents decoded by pymongo's own
codec (what a pymongo find() hands an indexer):

  write MODE IN.bson OUT   one line per document of IN: its id's hex, a tab,
                           and its copy without _id (or "!" and why it could
                           not be written). MODE is one of
                             opensearch           opensearch-py's JSONSerializer
                             elasticsearch        elasticsearch-py's JSONSerializer
                             json-util-relaxed    bson.json_util.dumps, relaxed
                             json-util-canonical  bson.json_util.dumps, canonical
                             json-default-str     json.dumps(doc, default=str)
                           The two clients' serializers refuse what they do not
                           know (an object id, binary, ...); an indexer hands
                           such values on as text, and so do these.
  kinds OUT.bson           the table of value kinds for the comparison rules:
                           each row a document {"row": NAME, "v": VALUE}, and
                           for each change of it one {"row": NAME, "change":
                           WHAT, "of": ROW_ID, "v": CHANGED}.
  seed-day DB START N SALT replaces DB's collection bidding with N documents
                           created from Unix second START on (the rest of each
                           id from SALT), each holding one field of every kind
                           the test store can hold.
  dump DB OUT.bson         the collection bidding of DB as the store holds it,
                           in _id order.

The store is the one the suite's peers run (ESCHECK_TEST_MONGO_ADDR, _USER,
_PASSWORD, _DB).
"""

import datetime
import json
import os
import struct
import sys
import uuid

import bson
from bson import json_util
from bson.binary import Binary
from bson.codec_options import CodecOptions
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.raw_bson import RawBSONDocument
from bson.regex import Regex
from bson.timestamp import Timestamp


def fallback(serializer_class):
    """The serializer with what it refuses written as text."""

    class WithText(serializer_class):
        def default(self, data):
            try:
                return super().default(data)
            except Exception:  # the client's own SerializationError or TypeError
                return str(data)

    return WithText()


def writer(mode):
    if mode == "opensearch":
        from opensearchpy.serializer import JSONSerializer

        return fallback(JSONSerializer).dumps
    if mode == "elasticsearch":
        from elasticsearch.serializer import JSONSerializer

        return fallback(JSONSerializer).dumps
    if mode == "json-util-relaxed":
        return lambda d: json_util.dumps(d, json_options=json_util.RELAXED_JSON_OPTIONS)
    if mode == "json-util-canonical":
        return lambda d: json_util.dumps(d, json_options=json_util.CANONICAL_JSON_OPTIONS)
    if mode == "json-default-str":
        return lambda d: json.dumps(d, default=str)
    sys.exit("unknown mode " + mode)


def write(mode, source, out):
    dumps = writer(mode)
    with open(source, "rb") as f:
        docs = bson.decode_all(f.read())
    with open(out, "w", encoding="utf-8") as f:
        for doc in docs:
            oid = doc.pop("_id")
            key = str(oid)
            try:
                text = dumps(doc)
                if isinstance(text, bytes):
                    text = text.decode("utf-8")
            except Exception as e:
                text = "!" + " ".join(str(e).split())
            f.write(key + "\t" + text + "\n")


AT = datetime.datetime(2026, 12, 16, 1, 0, 0, 250000)  # 2026-12-16T01:00:00.250Z
SECOND = datetime.timedelta(seconds=1)
UUID = uuid.UUID("01234567-89ab-cdef-0123-456789abcdef")


def kind_rows():
    """(name, value, {change: changed value}) for every kind of value: those
    the test store holds, and decimal128, NaN, infinity and a key, which it
    refuses."""
    oid = ObjectId("6b209f205eed00006b21e718")
    nested = {"a": 1, "b": {"c": "x", "d": [1, 2]}, "e": AT, "f": Int64(7)}
    return [
        ("int32", 3, {"number": 4}),
        ("negative int32", -7, {"number": -8}),
        ("int64", Int64(5), {"number": Int64(6)}),
        ("int64 beyond 2^53", Int64(2**53 + 1), {"number": Int64(2**53 + 1001)}),
        ("negative int64 beyond 2^53", Int64(-(2**62) + 3), {"number": Int64(-(2**62) - 4093)}),
        ("double", 1.5, {"number": 2.5}),
        ("whole double", 3.0, {"number": 4.0}),
        ("negative zero", -0.0, {"number": 1.0}),
        ("large double", 1e300, {"number": 2e300}),
        ("tenth", 0.1, {"number": 0.2}),
        ("text", "招标 notice", {"text": "招标 notices"}),
        ("text to escape", 'a"b\\c\n\t\x01 é', {"text": 'a"b\\c\n\t\x01 e'}),
        ("empty text", "", {"text": " "}),
        ("boolean", True, {"boolean": False}),
        ("null", None, {}),
        ("date", AT, {"date a second later": AT + SECOND, "date a second earlier": AT - SECOND}),
        ("date to the second", AT.replace(microsecond=0), {"date a second later": AT.replace(microsecond=0) + SECOND}),
        ("date before 1970", datetime.datetime(1960, 1, 1, 0, 0, 0, 5000),
         {"date a second later": datetime.datetime(1960, 1, 1, 0, 0, 1, 5000)}),
        ("last date", datetime.datetime(9999, 12, 31, 23, 59, 59, 999000),
         {"date a second earlier": datetime.datetime(9999, 12, 31, 23, 59, 58, 999000)}),
        ("object id", oid, {"object id": ObjectId("6b209f205eed00006b21e719")}),
        ("document", nested, {"nested member": dict(nested, b={"c": "y", "d": [1, 2]})}),
        ("empty document", {}, {"nested member": {"a": 1}}),
        ("list", [1, "a", 2.5], {"list order": ["a", 1, 2.5]}),
        ("list of documents", [{"a": 1}, {"a": 2}], {"list order": [{"a": 2}, {"a": 1}]}),
        ("empty list", [], {"list order": [1]}),
        ("binary", Binary(b"\x00\x01\xff"), {}),
        ("uuid", Binary(UUID.bytes, 4), {}),
        ("timestamp", Timestamp(1797382800, 1), {}),
        ("regex", Regex("ab+c", "i"), {}),
        ("document holding binary", {"a": 1, "b": Binary(b"\x02")}, {"nested member": {"a": 2, "b": Binary(b"\x02")}}),
        ("decimal128", Decimal128("1.50"), {}),
        ("NaN", float("nan"), {}),
        ("infinity", float("inf"), {}),
        ("min key", MinKey(), {}),
    ]


def kinds(out):
    with open(out, "wb") as f:
        for name, value, changes in kind_rows():
            original = ObjectId()
            f.write(bson.encode({"_id": original, "row": name, "v": value}))
            for what, changed in changes.items():
                f.write(bson.encode({"_id": ObjectId(), "row": name, "change": what, "of": original, "v": changed}))


def store(db):
    from pymongo import MongoClient

    host, port = os.environ["ESCHECK_TEST_MONGO_ADDR"].rsplit(":", 1)
    client = MongoClient(host, int(port), username=os.environ["ESCHECK_TEST_MONGO_USER"],
                         password=os.environ["ESCHECK_TEST_MONGO_PASSWORD"],
                         authSource=os.environ["ESCHECK_TEST_MONGO_DB"], directConnection=True)
    return client[db]["bidding"]


# The fields of a day's documents: one of each kind the test store holds,
# texts, lists and documents nested among them. Each varies with the
# document, so that digits, instants and lengths of every size are copied.
def day_document(i, created, salt):
    at = datetime.datetime(2026, 12, 16, 1, 0, 0) + datetime.timedelta(milliseconds=1237 * i + 1)
    return {
        "_id": ObjectId(struct.pack(">I", created) + struct.pack(">Q", (salt << 32) + i)),
        "i32": i - 1000,
        "i64": Int64(i * 1000003),
        "big": Int64(2**53 + 1 + 7919 * i),
        "dbl": i / 8 + 0.1,
        "txt": '招标 "%d"\n\\ %s' % (i, "x" * (i % 37)),
        "empty": "",
        "flag": i % 2 == 0,
        "at": at,
        "sec": at.replace(microsecond=0),
        "old": datetime.datetime(1960, 1, 1) + datetime.timedelta(seconds=i, milliseconds=i % 1000),
        "ref": ObjectId(struct.pack(">I", created - 86400) + struct.pack(">Q", i)),
        "doc": {"n": i, "none": None, "when": at, "by": Int64(-i), "tags": [{"k": "a"}, {"k": str(i)}],
                "nothing": [], "blank": {}, "re": Regex("^%d" % i, "i")},
        "list": ["a%d" % i, "b", "c%d" % (i % 5)],
        "nolist": [],
        "bin": Binary(struct.pack(">I", i) + b"\x00\xff"),
        "ts": Timestamp(1797382800 + i, i % 7 + 1),
    }


def seed_day(db, start, n, salt):
    coll = store(db)
    coll.drop()
    coll.insert_many([day_document(i, start + i * 86400 // (n + 1), salt) for i in range(n)])


def dump(db, out):
    raw = store(db).with_options(codec_options=CodecOptions(document_class=RawBSONDocument))
    with open(out, "wb") as f:
        for doc in raw.find({}, sort=[("_id", 1)]).batch_size(500):
            f.write(doc.raw)


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "write":
        write(args[1], args[2], args[3])
    elif len(args) == 2 and args[0] == "kinds":
        kinds(args[1])
    elif len(args) == 5 and args[0] == "seed-day":
        seed_day(args[1], int(args[2]), int(args[3]), int(args[4]) & 0xFFFFFFFF)
    elif len(args) == 3 and args[0] == "dump":
        dump(args[1], args[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
