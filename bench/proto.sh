#!/usr/bin/env bash
# Generated protobuf code: a message of about 1 KB (nested messages, repeated fields, a map)
# encoded and decoded N times (1000000 by default) in mivo run and as a built program, against
# Python's protobuf (the system's, C++ backed); and the time of `mivo proto` for a file that
# imports every well-known type. With a second mivo (BASE), the code it generates, in its mivo
# run and built by it, takes part too. CPU time (user + sys) of whole processes, pinned to one
# processor, the contenders interleaved in each round; medians with the lowest and highest.
# Not part of the tests.
#
#   bench/proto.sh MIVO [N] [BASE]     MIVO_BENCH_RUNS rounds (5), MIVO_BENCH_CPU (2)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/timing.sh"
mivo=$(realpath "$1")
n=${2:-1000000}
base=${3:+$(realpath "$3")}
runs=${MIVO_BENCH_RUNS:-5}
cpu=${MIVO_BENCH_CPU:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

cat > order.proto <<'PROTO'
syntax = "proto3";
package bench;
message Item {
  string name = 1;
  int64 id = 2;
  repeated int32 tags = 3;
  double price = 4;
}
message Order {
  int64 id = 1;
  string customer = 2;
  repeated Item items = 3;
  map<string, int64> stock = 4;
  Item main = 5;
  repeated double ratings = 6;
  bool paid = 7;
}
PROTO
cat > wkt.proto <<'PROTO'
syntax = "proto3";
import "google/protobuf/any.proto";
import "google/protobuf/api.proto";
import "google/protobuf/duration.proto";
import "google/protobuf/empty.proto";
import "google/protobuf/field_mask.proto";
import "google/protobuf/source_context.proto";
import "google/protobuf/struct.proto";
import "google/protobuf/timestamp.proto";
import "google/protobuf/type.proto";
import "google/protobuf/wrappers.proto";
message Uses { google.protobuf.Timestamp at = 1; google.protobuf.Struct meta = 2; }
PROTO
protoc -I. --python_out=. order.proto

fill_mivo='
fn make(): order.Order {
    o: order.Order = order.Order { id: 123456789, customer: "Customer with a fairly long name" }
    (0..11).walk(i) {
        o.items[] = order.Item { name: "item number ${i} of the order", id: i * 1000, tags: [1, 22, 333, 4444, 55555], price: 9.99 + convert(i) }
        o.stock["warehouse-${i}"] = i * 17
        o.ratings[] = 4.5
    }
    o.main = order.Item { name: "main item", id: 7, tags: [7, 8, 9], price: 100.0 }
    o.paid = true
    return o
}'
cat > encode.mivo <<MIVO
import "order"
$fill_mivo
o: order.Order = make()
size: int = 0
(1..$n).walk(i) {
    size = len(o.encode())
}
print(size)
MIVO
cat > decode.mivo <<MIVO
import "order"
$fill_mivo
data: [byte] = make().encode()
size: int = 0
(1..$n).walk(i) {
    p: order.Order = order.Order {}
    p.decode(data)
    size = len(p.items)
}
print(size)
MIVO
cat > bench.py <<PY
import sys, time
import order_pb2
o = order_pb2.Order(id=123456789, customer="Customer with a fairly long name", paid=True)
for i in range(12):
    o.items.add(name="item number %d of the order" % i, id=i * 1000, tags=[1, 22, 333, 4444, 55555], price=9.99 + i)
    o.stock["warehouse-%d" % i] = i * 17
    o.ratings.append(4.5)
o.main.CopyFrom(order_pb2.Item(name="main item", id=7, tags=[7, 8, 9], price=100.0))
data = o.SerializeToString()
if sys.argv[1] == "size":
    print(len(data))
elif sys.argv[1] == "encode":
    for _ in range($n):
        o.SerializeToString()
else:
    for _ in range($n):
        p = order_pb2.Order()
        p.ParseFromString(data)
PY
mivos=("$mivo")
[ -n "$base" ] && mivos+=("$base")
# Each mivo in a folder of its own, with the code it generates.
for k in "${!mivos[@]}"; do
  mkdir "$k"
  cp order.proto encode.mivo decode.mivo "$k"
  (cd "$k" && "${mivos[$k]}" proto order.proto >/dev/null &&
    "${mivos[$k]}" build -o encode encode.mivo && "${mivos[$k]}" build -o decode decode.mivo)
done

rate() { awk -v n="$n" -v ms="$1" 'BEGIN { if (ms < 1) ms = 1; printf "%.0f", n / (ms / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b < 1) b = 1; printf "%.2f", a / b }'; }

declare -A t
names=()
for road in encode decode; do
  for k in "${!mivos[@]}"; do names+=("run $road.$k" "built $road.$k"); done
  names+=("python $road")
done
for ((r = 1; r <= runs; r++)); do
  for road in encode decode; do
    for k in "${!mivos[@]}"; do
      t["run $road.$k"]+="$(cd "$k" && cpu_ms "${mivos[$k]}" run $road.mivo) "
      t["built $road.$k"]+="$(cpu_ms ./$k/$road) "
    done
    t["python $road"]+="$(cpu_ms /usr/bin/python3 bench.py $road) "
  done
  t[wkt]+="$(cpu_ms "$mivo" proto wkt.proto) "
done

echo "message: $(/usr/bin/python3 bench.py size) bytes, $n times; $runs rounds, CPU time on processor $cpu"
[ -n "$base" ] && echo "mivo.0 = $mivo, mivo.1 = $base"
printf '%-24s %10s %14s %12s %9s\n' "" "ms" "(low..high)" "messages/s" "/python"
for name in "${names[@]}"; do
  # shellcheck disable=SC2086
  m=$(median ${t[$name]})
  road=${name#* }
  road=${road%.*}
  # shellcheck disable=SC2086
  printf '%-24s %10d %14s %12s %9s\n' "$name" "$m" "($(spread ${t[$name]}))" "$(rate "$m")" \
    "$(ratio "$m" "$(median ${t["python $road"]})")"
done
# shellcheck disable=SC2086
printf '%-24s %10d %14s\n' "mivo proto (all wkt)" "$(median ${t[wkt]})" "($(spread ${t[wkt]}))"
