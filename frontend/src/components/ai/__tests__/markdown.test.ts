import { describe, expect, it } from 'vitest'
import { canSanitize, createStreamRenderer, MAX_MARKDOWN, parseMarkdown, renderMarkdown, showCommandBlocks, splitBlocks, stripControls } from '../markdown'
import { aiErrorText } from '../aiText'

function dom(html: string): HTMLElement {
  const div = document.createElement('div')
  div.innerHTML = html
  return div
}

// The sanitiser's own table runs in real Chromium (the end-to-end suite feeds
// the same inputs through the page); happy-dom is a DOM DOMPurify cannot
// work with, which exercises the fail-closed path here.

describe('parseMarkdown', () => {
  it('renders GitHub-style tables, fenced code with a copy button and kept line breaks', () => {
    const el = dom(parseMarkdown('| a | b |\n|---|---|\n| 1 | 2 |\n\n```bash\nls -la\n```\n\nline one\nline two'))
    expect(el.querySelectorAll('table td')).toHaveLength(2)
    const code = el.querySelector('.md-code pre code')!
    expect(code.textContent).toBe('ls -la\n')
    expect(code.className).toBe('language-bash')
    expect(el.querySelector('.md-code button.md-copy')).not.toBeNull()
    expect(el.querySelector('p')!.innerHTML).toContain('<br>')
  })

  it('keeps the details block of the error text', () => {
    const el = dom(parseMarkdown(aiErrorText(new Error('first\nsecond <b>x</b>'))))
    expect(el.querySelector('details > summary')?.textContent).toBe('查看详细信息')
    expect(el.querySelector('details pre code')?.textContent).toBe('second <b>x</b>\n')
  })

  it('does not link script URLs and links bare addresses', () => {
    const html = parseMarkdown('[a](javascript:alert(1)) [b](vbscript:x) https://example.org')
    expect(html).not.toMatch(/href="(javascript|vbscript):/)
    expect(html).toContain('href="https://example.org"')
  })

  it('survives deeply nested lists, quotes and broken fences', () => {
    const nested = Array.from({ length: 500 }, (_, i) => '  '.repeat(i) + '- item').join('\n')
    expect(parseMarkdown(nested)).toContain('item')
    expect(typeof parseMarkdown('>'.repeat(5000) + ' deep')).toBe('string')
    const broken = dom(parseMarkdown('```js\nconst a = 1\n\nno closing fence <img src=x onerror=alert(1)>'))
    expect(broken.querySelector('pre code')?.textContent).toContain('<img src=x onerror=alert(1)>')
  })
})

describe('renderMarkdown', () => {
  it('drops terminal escapes and control characters', () => {
    expect(stripControls('\x1b[1;31mred\x1b[0m \x1b]0;title\x07ok\x00\x07\ttab\n')).toBe('red ok\ttab\n')
    expect(dom(renderMarkdown('\x1b[2Jhello\x1b')).textContent).toBe('hello')
  })

  it.runIf(!canSanitize())('without a working sanitiser shows answers as escaped text', () => {
    const el = dom(renderMarkdown('**b**\n<img src=x onerror=alert(1)><script>x</script>'))
    expect(el.querySelector('img, script, strong')).toBeNull()
    expect(el.textContent).toBe('**b**<img src=x onerror=alert(1)><script>x</script>')
  })

  it('parses only the first MAX_MARKDOWN characters; the rest is plain text', () => {
    const big = ('## 标题\n\n' + '文字 **粗** `code` '.repeat(20) + '\n\n').repeat(3000) + '<img src=x onerror=1>tail'
    expect(big.length).toBeGreaterThan(MAX_MARKDOWN)
    const el = dom(renderMarkdown(big))
    expect(el.querySelector('pre.md-overflow')?.textContent).toContain('<img src=x onerror=1>tail')
    expect(el.querySelector('img')).toBeNull()
  })
})

describe('streaming render', () => {
  it.each<[string, string[]]>([
    ['a\n\nb', ['a\n\n', 'b']],
    ['a\n\n  indented\n\nb', ['a\n\n  indented\n\n', 'b']],
    ['```\nx\n\ny\n```\n\nz', ['```\nx\n\ny\n```\n\n', 'z']],
    ['~~~\n```\n\nq\n~~~\n\nz', ['~~~\n```\n\nq\n~~~\n\n', 'z']],
    ['```\nopen\n\nstill', ['```\nopen\n\nstill']],
    ['a\n\n\n\nb\n', ['a\n\n\n\n', 'b\n']],
  ])('splits %j', (text, want) => {
    expect(splitBlocks(text)).toEqual(want)
    expect(splitBlocks(text).join('')).toBe(text)
  })

  it('renders like the whole text and parses only the growing block', () => {
    const r = createStreamRenderer()
    const paragraphs = Array.from({ length: 200 }, (_, i) => `第 ${i} 段 **粗体** 和 \`代码\`。`)
    let text = ''
    let html = ''
    for (const p of paragraphs) {
      for (const piece of [p.slice(0, 5), p.slice(5), '\n\n']) {
        text += piece
        html = r.render(text)
      }
    }
    // Blocks parse to the same HTML alone as together, and the cached result equals a fresh one.
    expect(splitBlocks(text).map(parseMarkdown).join('')).toBe(parseMarkdown(text))
    expect(html).toBe(createStreamRenderer().render(text))
    // Each paragraph is parsed about three times while it grows, not once per render of the whole.
    expect(r.parsedChars).toBeLessThan(text.length * 4)
  })

  it('a table and a code block streamed in fragments end up whole', () => {
    const r = createStreamRenderer()
    const src = '结果：\n\n| 名称 | 大小 |\n|---|---|\n| a | 1 |\n\n```sh\ndf -h\n```\n'
    let html = ''
    for (let i = 1; i <= src.length; i += 3) html = r.render(src.slice(0, i))
    html = r.render(src)
    expect(html).toBe(r.render(src))
    expect(splitBlocks(src)).toHaveLength(3)
    expect(dom(parseMarkdown(splitBlocks(src)[1])).querySelectorAll('td')).toHaveLength(2)
  })
})

describe('budgeted render', () => {
  it('parses a long text over several calls and ends like one call', () => {
    const text = Array.from({ length: 400 }, (_, i) => `段落 ${i} **粗体** ` + 'x'.repeat(200)).join('\n\n')
    const r = createStreamRenderer()
    let calls = 0
    let html = ''
    do {
      const before = r.parsedChars
      html = r.render(text, 10_000)
      calls++
      expect(r.parsedChars - before).toBeLessThanOrEqual(10_000 + 300)
    } while (!r.complete && calls < 100)
    expect(r.complete).toBe(true)
    expect(calls).toBeGreaterThan(5)
    expect(html).toBe(createStreamRenderer().render(text))
  })
})

describe('command blocks', () => {
  it.each([
    ['先看看\n<command>\ndf -h\n</command>', '先看看\n\n\n```bash\ndf -h\n```\n\n'],
    ['<command>echo ```x```</command>', '\n\n````bash\necho ```x```\n````\n\n'],
    ['no blocks', 'no blocks'],
    ['<command>unclosed', '<command>unclosed'],
  ])('%j', (text, want) => {
    expect(showCommandBlocks(text)).toBe(want)
  })
})
