local function f(x)
  local g = function(y) return x + y end
  return g(1)
end
local total, i = 0, 0
while i < 3000000 do
  total = total + f(i)
  i = i + 1
end
print(total)
