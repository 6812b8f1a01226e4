// Command goast is a test oracle: for each Go file named on standard input
// (one path a line) it prints one JSON line with what Go's own parser
// (go/parser, go/ast) gives: the import paths, the top-level declarations
// with their lines, end lines, receivers and doc comment lines, and the
// symbols the index's Go reader derives from them. It is a test tool only.
package main

import (
	"bufio"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"go/ast"
	"go/parser"
	"go/token"
	"os"
	"strings"
)

type symbol struct {
	Name      string   `json:"name"`
	Kind      string   `json:"kind"`
	Line      int      `json:"line"`
	EndLine   int      `json:"end_line"`
	Parent    string   `json:"parent,omitempty"`
	Qualified string   `json:"qualified,omitempty"`
	Calls     []string `json:"calls,omitempty"`
	Hash      string   `json:"hash"`
}

type decl struct {
	Kind     string `json:"kind"` // func, method, const, var, type, import
	Name     string `json:"name"` // the function name, or the value-spec names joined with ","
	Recv     string `json:"recv,omitempty"`
	Line     int    `json:"line"`
	EndLine  int    `json:"end_line"`
	DocStart int    `json:"doc_start"`
	DocEnd   int    `json:"doc_end"`
}

type output struct {
	File       string   `json:"file"`
	ReadError  string   `json:"read_error,omitempty"`
	ParseError bool     `json:"parse_error"`
	Error      string   `json:"error,omitempty"`
	Lines      int      `json:"lines"`
	Imports    []string `json:"imports"`
	Decls      []decl   `json:"decls"`
	Symbols    []symbol `json:"symbols"`
}

var callKeywords = map[string]bool{
	"if": true, "for": true, "func": true, "switch": true, "select": true, "make": true,
	"len": true, "append": true, "new": true, "cap": true, "copy": true, "delete": true,
	"close": true,
}

func hashString(b []byte) string {
	sum := sha256.Sum256(b)
	return hex.EncodeToString(sum[:])[:16]
}

func span(src []byte, from, to int) []byte {
	if from < 0 || to > len(src) || from > to {
		return nil
	}
	return src[from:to]
}

// recvName looks through pointers, parentheses and generic instantiations.
func recvName(e ast.Expr) string {
	for {
		switch t := e.(type) {
		case *ast.StarExpr:
			e = t.X
		case *ast.ParenExpr:
			e = t.X
		case *ast.IndexExpr:
			e = t.X
		case *ast.IndexListExpr:
			e = t.X
		case *ast.Ident:
			return t.Name
		default:
			return ""
		}
	}
}

func calleeName(fun ast.Expr) string {
	switch f := fun.(type) {
	case *ast.IndexExpr:
		if id, ok := f.X.(*ast.Ident); ok {
			return id.Name
		}
		return ""
	case *ast.IndexListExpr:
		if id, ok := f.X.(*ast.Ident); ok {
			return id.Name
		}
		return ""
	case *ast.Ident:
		return f.Name
	case *ast.SelectorExpr:
		return f.Sel.Name
	}
	return ""
}

func extractCalls(fd *ast.FuncDecl) []string {
	var out []string
	seen := map[string]bool{}
	ast.Inspect(fd, func(n ast.Node) bool {
		if c, ok := n.(*ast.CallExpr); ok {
			name := calleeName(c.Fun)
			if name != "" && !callKeywords[name] && !seen[name] {
				seen[name] = true
				out = append(out, name)
			}
		}
		return true
	})
	return out
}

func docLines(fset *token.FileSet, g *ast.CommentGroup) (int, int) {
	if g == nil {
		return 0, 0
	}
	return fset.PositionFor(g.Pos(), false).Line, fset.PositionFor(g.End(), false).Line
}

func describe(path string) output {
	out := output{File: path, Imports: []string{}, Decls: []decl{}, Symbols: []symbol{}}
	src, err := os.ReadFile(path)
	if err != nil {
		out.ReadError = err.Error()
		return out
	}
	out.Lines = strings.Count(string(src), "\n") + 1
	fset := token.NewFileSet()
	f, perr := parser.ParseFile(fset, "x.go", src, parser.ParseComments)
	if perr != nil {
		out.ParseError = true
		out.Error = perr.Error()
	}
	if f == nil {
		return out
	}
	// Positions as written: //line directives are not applied.
	line := func(p token.Pos) int { return fset.PositionFor(p, false).Line }
	off := func(p token.Pos) int { return fset.PositionFor(p, false).Offset }
	for _, im := range f.Imports {
		out.Imports = append(out.Imports, strings.Trim(im.Path.Value, "\"`"))
	}
	for _, d := range f.Decls {
		switch d := d.(type) {
		case *ast.FuncDecl:
			ds, de := docLines(fset, d.Doc)
			od := decl{Kind: "func", Name: d.Name.Name, Line: line(d.Pos()), EndLine: line(d.End()),
				DocStart: ds, DocEnd: de}
			s := symbol{Name: d.Name.Name, Kind: "function", Line: line(d.Pos()), EndLine: line(d.End()),
				Calls: extractCalls(d), Hash: hashString(span(src, off(d.Pos()), off(d.End())))}
			if d.Recv != nil {
				od.Kind = "method"
				if len(d.Recv.List) > 0 {
					if r := recvName(d.Recv.List[0].Type); r != "" {
						od.Recv = r
						s.Parent = r
						s.Qualified = r + "." + d.Name.Name
					}
				}
			}
			out.Decls = append(out.Decls, od)
			if d.Name.Name != "" {
				out.Symbols = append(out.Symbols, s)
			}
		case *ast.GenDecl:
			ds, de := docLines(fset, d.Doc)
			od := decl{Kind: strings.ToLower(d.Tok.String()), Line: line(d.Pos()), EndLine: line(d.End()),
				DocStart: ds, DocEnd: de}
			var names []string
			for _, sp := range d.Specs {
				switch sp := sp.(type) {
				case *ast.ValueSpec:
					for _, n := range sp.Names {
						names = append(names, n.Name)
					}
					if len(sp.Names) == 0 || sp.Names[0].Name == "_" {
						continue
					}
					kind := "variable"
					if d.Tok == token.CONST {
						kind = "constant"
					}
					first := sp.Names[0]
					out.Symbols = append(out.Symbols, symbol{Name: first.Name, Kind: kind,
						Line: line(first.Pos()), EndLine: line(sp.End()),
						Hash: hashString(span(src, off(first.Pos()), off(sp.End())))})
				case *ast.TypeSpec:
					names = append(names, sp.Name.Name)
					kind := "type"
					switch sp.Type.(type) {
					case *ast.StructType:
						kind = "struct"
					case *ast.InterfaceType:
						kind = "interface"
					}
					out.Symbols = append(out.Symbols, symbol{Name: sp.Name.Name, Kind: kind,
						Line: line(d.Pos()), EndLine: line(d.End()),
						Hash: hashString(span(src, off(sp.Name.Pos()), off(sp.Type.End())))})
				case *ast.ImportSpec:
					names = append(names, strings.Trim(sp.Path.Value, "\""))
				}
			}
			od.Name = strings.Join(names, ",")
			out.Decls = append(out.Decls, od)
		}
	}
	return out
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<20)
	w := bufio.NewWriter(os.Stdout)
	defer w.Flush()
	enc := json.NewEncoder(w)
	for in.Scan() {
		path := strings.TrimSpace(in.Text())
		if path == "" {
			continue
		}
		if err := enc.Encode(describe(path)); err != nil {
			os.Exit(1)
		}
	}
}
