local width, height = 600, 400
local fw, fh = width + 0.0, height + 0.0
local inside, steps = 0, 0
for y = 0, height - 1 do
  local ci = y * 2.5 / fh - 1.25
  for x = 0, width - 1 do
    local cr = x * 2.5 / fw - 2.0
    local zr, zi = 0.0, 0.0
    local k = 0
    while k < 200 and zr * zr + zi * zi < 4.0 do
      local t = zr * zr - zi * zi + cr
      zi = 2.0 * zr * zi + ci
      zr = t
      k = k + 1
    end
    steps = steps + k
    if k == 200 then inside = inside + 1 end
  end
end
print(inside)
print(steps)
