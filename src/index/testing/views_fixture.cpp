/*
 * Gives view tests a temporary project with a store that opens on first use, and builds the
 * symbols, records and source files they work on. Tests either write sources and then call index,
 * which reads them from disk, or pass ready records to save. Both ways go through the one cached
 * store, which the destructor closes.
 */
#include "index/testing/views_fixture.h"

#include <gtest/gtest.h>

#include "index/indexer.h"

namespace zv::index::testing {

ViewsProject::ViewsProject() = default;

// Closes the store while env_ and its folders still exist, since members are destroyed after this
// body. EXPECT is used because gtest's ASSERT macros cannot return from a destructor.
ViewsProject::~ViewsProject() {
  if (!store_) return;
  Status st = store_->close();
  EXPECT_TRUE(st.isOk()) << st.message();
}

void ViewsProject::write(const std::string& rel, const std::string& text) const {
  writeFile(root() + "/" + rel, text);
}

// A failed open records a test failure and leaves store_ null, so the next call tries again.
StorePtr ViewsProject::storePtr() {
  if (!store_) {
    auto s = openStore(root());
    EXPECT_TRUE(s.isOk()) << s.message();
    if (s) store_ = *s;
  }
  return store_;
}

Store& ViewsProject::store() {
  return *storePtr();
}

void ViewsProject::index() {
  Stats st;
  Status s = enrichAndSave(root(), storePtr(), &st);
  // ASSERT returns from index() only; the calling test goes on after a failure.
  ASSERT_TRUE(s.isOk()) << s.message();
}

void ViewsProject::save(std::vector<FileRecord> recs) {
  Status s = store().replaceFiles(recs);
  ASSERT_TRUE(s.isOk()) << s.message();
}

Symbol sym(std::string name, std::string kind, int64_t line, int64_t endLine) {
  Symbol s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.line = line;
  s.endLine = endLine;
  return s;
}

FileRecord record(std::string path, std::vector<Symbol> symbols, std::string language) {
  FileRecord r;
  r.Path = std::move(path);
  r.Language = std::move(language);
  // A fixed text, not computed from any content, so records built here share one hash.
  r.Hash = "0000000000000000";
  r.Symbols = std::move(symbols);
  return r;
}

void writeShopProject(const ViewsProject& p) {
  p.write("shop/store.go", R"(package shop

import (
	"errors"
	"fmt"
)

// UserStore keeps users by id.
type UserStore struct {
	users map[string]*User
}

// User is one account.
type User struct {
	ID   string
	Name string
}

// NewUserStore makes an empty store.
func NewUserStore() *UserStore {
	return &UserStore{users: map[string]*User{}}
}

// Get returns the user with the id.
func (s *UserStore) Get(id string) (*User, error) {
	u, ok := s.users[id]
	if !ok {
		return nil, errors.New("no user")
	}
	return u, nil
}

// Save stores a user after checking it.
func (s *UserStore) Save(u *User) error {
	if err := validateUser(u); err != nil {
		return fmt.Errorf("save: %w", err)
	}
	s.users[u.ID] = u
	return nil
}
)");
  // The two functions call each other on purpose, which gives the flow tests a cycle.
  p.write("shop/check.go", R"(package shop

import "errors"

// validateUser refuses a user without a name.
func validateUser(u *User) error {
	if u.Name == "" {
		return errors.New("empty name")
	}
	return checkID(u.ID)
}

func checkID(id string) error {
	if id == "" {
		return errors.New("empty id")
	}
	return validateUser(&User{ID: id, Name: "x"})
}
)");
  p.write("shop/store_test.go", R"(package shop

import "testing"

func TestUserGet(t *testing.T) {
	s := NewUserStore()
	if _, err := s.Get("a"); err == nil {
		t.Fatal("want error")
	}
}
)");
  // The two constants come before main, which makes main the third symbol of this file; run calls
  // itself as the shortest cycle.
  p.write("cmd/main.go", R"(package main

import "fmt"

const (
	portDefault = 8080
	hostDefault = "localhost"
)

func main() {
	s := NewUserStore()
	fmt.Println(s)
	run(s)
}

func run(s *UserStore) {
	_ = s.Save(&User{ID: "1", Name: "ann"})
	run(s)
}
)");
}

}  // namespace zv::index::testing
