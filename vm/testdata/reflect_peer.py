# Reflection's oracle: "gen" prints the descriptors of two files (shop.proto imports
# common.proto) and a list of reflection requests, in hex; "show" decodes answers given in hex
# with Python's protobuf and prints what each holds.
import os, subprocess, sys, tempfile

here = os.path.dirname(os.path.abspath(__file__))
work = tempfile.mkdtemp()
files = {
    "common.proto": 'syntax = "proto3";\npackage common;\nmessage Money { int64 cents = 1; }\n',
    "shop.proto": 'syntax = "proto3";\npackage shop;\nimport "common.proto";\n'
                  'message Order { message Item { string name = 1; } enum Kind { A = 0; }\n'
                  '  repeated Item items = 1; common.Money total = 2; }\n'
                  'enum Color { RED = 0; }\n'
                  'service Shop { rpc Buy(Order) returns (Order); }\n',
}
for name, text in files.items():
    open(os.path.join(work, name), "w").write(text)
subprocess.check_call([sys.executable, "-m", "grpc_tools.protoc", "-I" + work, "-I" + here,
                       "--python_out=" + work, "--descriptor_set_out=" + work + "/set.pb",
                       "shop.proto", "common.proto", "reflection.proto"])
sys.path.insert(0, work)
import reflection_pb2 as r
from google.protobuf import descriptor_pb2

if sys.argv[1] == "gen":
    s = descriptor_pb2.FileDescriptorSet()
    s.ParseFromString(open(work + "/set.pb", "rb").read())
    by = {f.name: f.SerializeToString().hex() for f in s.file}
    # shop.proto twice: the second is kept out.
    print(by["shop.proto"], by["common.proto"], by["shop.proto"])
    Q = r.ServerReflectionRequest
    reqs = [Q(host="h", list_services=""), Q(file_by_filename="shop.proto"),
            Q(file_by_filename="common.proto"), Q(file_by_filename="nope.proto"),
            Q(file_containing_symbol="shop.Order.Item"), Q(file_containing_symbol="shop.Order.Kind"),
            Q(file_containing_symbol="shop.Shop.Buy"), Q(file_containing_symbol="shop.Color"),
            Q(file_containing_symbol="grpc.health.v1.Health.Check"),
            Q(file_containing_symbol="no.Such"), Q(all_extension_numbers_of_type="shop.Order"),
            Q(file_containing_extension=r.ExtensionRequest(containing_type="shop.Order", extension_number=5))]
    print(" ".join(q.SerializeToString().hex() for q in reqs))
else:
    for h in sys.argv[2:]:
        a = r.ServerReflectionResponse()
        a.ParseFromString(bytes.fromhex(h))
        kind = a.WhichOneof("message_response")
        line = [a.valid_host or "-", a.original_request.WhichOneof("message_request"), kind]
        if kind == "list_services_response":
            line += [s.name for s in a.list_services_response.service]
        elif kind == "file_descriptor_response":
            for b in a.file_descriptor_response.file_descriptor_proto:
                f = descriptor_pb2.FileDescriptorProto()
                f.ParseFromString(b)
                line.append(f.name)
        elif kind == "all_extension_numbers_response":
            x = a.all_extension_numbers_response
            line += [x.base_type_name, str(len(x.extension_number))]
        elif kind == "error_response":
            line += [str(a.error_response.error_code), a.error_response.error_message]
        print(" ".join(line))
