-- A million datetimes written as text and read back, with the calendar written out.
local function civil(z)
  z = z + 719468
  local era = z // 146097
  local doe = z - era * 146097
  local yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
  local doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
  local mp = (5 * doy + 2) // 153
  local d = doy - (153 * mp + 2) // 5 + 1
  local m = mp < 10 and mp + 3 or mp - 9
  local y = yoe + era * 400
  if m <= 2 then y = y + 1 end
  return y, m, d
end

local function days_from(y, m, d)
  if m <= 2 then y = y - 1 end
  local era = y // 400
  local yoe = y - era * 400
  local mp = m > 2 and m - 3 or m + 9
  local doy = (153 * mp + 2) // 5 + d - 1
  local doe = yoe * 365 + yoe // 4 - yoe // 100 + doy
  return era * 146097 + doe - 719468
end

local function text(v)
  local days = v // 86400
  local s = v - days * 86400
  local y, m, d = civil(days)
  return string.format("%04d-%02d-%02d %02d:%02d:%02d", y, m, d, s // 3600, s // 60 % 60, s % 60)
end

local function parse(t)
  local y, m, d, hh, mm, ss = t:match("^(%d%d%d%d)-(%d%d)-(%d%d) (%d%d):(%d%d):(%d%d)$")
  return days_from(tonumber(y), tonumber(m), tonumber(d)) * 86400 + tonumber(hh) * 3600 +
    tonumber(mm) * 60 + tonumber(ss)
end

local dt = days_from(1990, 1, 1) * 86400
local same = 0
local last = ""
for i = 1, 1000000 do
  last = text(dt)
  if parse(last) == dt then same = same + 1 end
  dt = dt + 86467
end
print(same .. " " .. last)
