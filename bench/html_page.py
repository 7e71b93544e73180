# The page of the HTML benches, about 1 MB: 7000 table rows of links, entities and inline tags.
#
#   python3 bench/html_page.py OUT
import sys

rows = []
for i in range(7000):
    rows.append('<tr class="r%d"><td><a href="/item/%d?x=1&amp;y=2">Item %d</a></td>'
                '<td>%d &euro;</td><td><b>note</b> <i>more</i> text &lt;here&gt;</td></tr>\n' % (i % 7, i, i, i * 3))
page = ('<!DOCTYPE html><html><head><title>Bench</title><style>td { padding: 1px }</style></head>'
        '<body><h1>Items</h1><table>' + ''.join(rows) + '</table><p>end</p></body></html>')
open(sys.argv[1], "w").write(page)
